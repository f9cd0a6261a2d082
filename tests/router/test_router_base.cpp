/*
 * Checks how the router address is picked from two environment variables and how text is encoded
 * into and cut out of URLs. The address test wraps each table row in ScopedEnv objects, because
 * the environment is shared by the whole process and must be put back before the next row. The
 * last test chains path_segment, url_path and normalise_path to show that an encoded segment
 * passes through unchanged.
 */
#include "router/router_base.h"
#include "router/signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

using namespace quenor::router;

namespace {

// Sets a variable for one scope, or removes it when given no value, then restores the earlier
// state. An empty value and no value are different cases here. The name is kept as a bare pointer,
// so it must outlive the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<const char*> value) : name_(name) {
        // The old text is copied before setenv runs, since the pointer from getenv may not survive
        // the change.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, *value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr std::nullopt_t UNSET = std::nullopt;

} // namespace

TEST(RouterBase, baseUrlRulesOfBothScreens) {
    struct Case {
        std::optional<const char*> router_base;
        std::optional<const char*> router_base_url;
        const char* main_window;
        const char* login;
    };
    // The main window tries QNR_ROUTER_BASE, then QNR_ROUTER_BASE_URL, then the default; the login
    // screen skips the first of these.
    const std::vector<Case> cases = {
        {UNSET, UNSET, DEFAULT_ROUTER_BASE, DEFAULT_ROUTER_BASE},
        {"http://a:1/", UNSET, "http://a:1", DEFAULT_ROUTER_BASE},
        {UNSET, "http://b:2//", "http://b:2", "http://b:2"},
        {"http://a:1", "http://b:2", "http://a:1", "http://b:2"},
        {"  http://a:1/base/ \t", UNSET, "http://a:1/base", DEFAULT_ROUTER_BASE},
        // The login screen keeps blanks, so a trailing blank also keeps the slash before it.
        {UNSET, " http://b:2/ ", "http://b:2", " http://b:2/ "},
        // Set but empty counts as unset.
        {"", "http://b:2", "http://b:2", "http://b:2"},
        {"", "", DEFAULT_ROUTER_BASE, DEFAULT_ROUTER_BASE},
        // Values that would leave no address at all fall through as well.
        {"   ", "http://b:2", "http://b:2", "http://b:2"},
        {"/", " / ", DEFAULT_ROUTER_BASE, " / "},
        {UNSET, "///", DEFAULT_ROUTER_BASE, DEFAULT_ROUTER_BASE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QNR_ROUTER_BASE=") + c.router_base.value_or("<unset>") +
                     " QNR_ROUTER_BASE_URL=" + c.router_base_url.value_or("<unset>"));
        // Both variables are set or cleared for each row, so values from the developer's own shell
        // cannot affect the result.
        ScopedEnv base("QNR_ROUTER_BASE", c.router_base);
        ScopedEnv base_url("QNR_ROUTER_BASE_URL", c.router_base_url);
        EXPECT_EQ(main_window_base_url(), c.main_window);
        EXPECT_EQ(login_base_url(), c.login);
    }
}

TEST(RouterBase, pathSegmentKeepsOneSegment) {
    // Encoding works on bytes, so the two-byte é gives %C3%A9. A lone "." or ".." is encoded too,
    // because URL handling would otherwise resolve it as a step in the path; "..." has no such
    // meaning and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019-_.~", "abcXYZ019-_.~"},
        {"sess_42.qnr", "sess_42.qnr"},
        {"", ""},
        {"a/b", "a%2Fb"},
        {"../wallet/bob", "..%2Fwallet%2Fbob"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"x?y=1#z", "x%3Fy%3D1%23z"},
        {"100%", "100%25"},
        {"a b+c", "a%20b%2Bc"},
        {"a:b|c", "a%3Ab%7Cc"},
        {"line\r\nX: y", "line%0D%0AX%3A%20y"},
        {"caf\xC3\xA9", "caf%C3%A9"},
    };
    for (const auto& [raw, encoded] : cases)
        EXPECT_EQ(path_segment(raw), encoded) << raw;
    EXPECT_EQ(query_value("s 1&t=2/x"), "s%201%26t%3D2%2Fx");
}

TEST(RouterBase, urlPathIsWhatTheRouterSees) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8787/route", "/route"},
        {"http://h:1/base/result/a%2Fb?x=1", "/base/result/a%2Fb"},
        {"https://h/checkout#frag", "/checkout"},
        {"http://h:1", ""},
        {"http://h:1/", "/"},
        {"http://h:1?next=/x", ""},
        {"/already/a/path?q", "/already/a/path"},
    };
    for (const auto& [url, path] : cases)
        EXPECT_EQ(url_path(url), path) << url;
}

TEST(RouterBase, signedPathOfFinalCheckIsTheRequestedPath) {
    const std::string url = "http://h:1/base/" + std::string("result/") + path_segment("s/1?x");
    EXPECT_EQ(normalise_path(url_path(url)), "/base/result/s%2F1%3Fx");
}
