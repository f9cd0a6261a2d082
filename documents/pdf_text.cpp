#include "documents/pdf_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <mupdf/fitz.h>
}

namespace quenor::documents {
namespace {

// MuPDF reports errors through setjmp/longjmp: no object with a destructor may live in the
// scope of fz_try, so each step works on plain pointers and copies the text out afterwards.

// The mutexes MuPDF asks for when contexts cloned from one base run on several threads
// (allocator, FreeType, glyph cache). Outlives every context made with it.
struct Locks {
    std::array<std::mutex, FZ_LOCK_MAX> mutexes;
    fz_locks_context callbacks{this, &Locks::lock, &Locks::unlock};

    static void lock(void* user, int which) { static_cast<Locks*>(user)->mutexes[which].lock(); }
    static void unlock(void* user, int which) { static_cast<Locks*>(user)->mutexes[which].unlock(); }
};

struct Context {
    fz_context* ctx;
    explicit Context(fz_context* c) : ctx(c) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (ctx)
            fz_drop_context(ctx);
    }
};

fz_document* open_or_error(fz_context* ctx, const char* path, const char** error) {
    fz_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) {
        doc = fz_open_document(ctx, path);
    }
    fz_catch(ctx) {
        *error = fz_caught_message(ctx);
    }
    return doc;
}

int page_count_or_error(fz_context* ctx, fz_document* doc, const char** error) {
    int count = -1;
    fz_var(count);
    fz_try(ctx) {
        count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        *error = fz_caught_message(ctx);
    }
    return count;
}

// Returns a buffer owned by the caller, or null with *error set.
fz_buffer* page_text(fz_context* ctx, fz_document* doc, int number, const char** error) {
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_buffer* buffer = nullptr;
    fz_var(page);
    fz_var(text);
    fz_var(buffer);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
        text = fz_new_stext_page_from_page(ctx, page, nullptr);
        buffer = fz_new_buffer_from_stext_page(ctx, text);
    }
    fz_always(ctx) {
        fz_drop_stext_page(ctx, text);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        fz_drop_buffer(ctx, buffer);
        buffer = nullptr;
        *error = fz_caught_message(ctx);
    }
    return buffer;
}

// The pages of one document shared out among its threads. Each thread takes the next page
// not yet taken, so a thread slowed by other work on the machine holds up no one; each slot
// is written by the one thread that took its page and read after all have joined.
struct Extraction {
    int count = 0;
    std::vector<std::string> pages;
    std::vector<std::string> errors;
    std::atomic<int> next{0};
    // Pages after a failed one are not needed: the caller reports the first failure only.
    std::atomic<int> first_failure{std::numeric_limits<int>::max()};

    void fail(int number, std::string message) {
        errors[static_cast<std::size_t>(number)] = std::move(message);
        int seen = first_failure.load();
        while (number < seen && !first_failure.compare_exchange_weak(seen, number)) {
        }
    }
};

// Runs on any of the threads, with that thread's own context and document.
void extract_pages(fz_context* ctx, fz_document* doc, Extraction& x) {
    for (;;) {
        const int number = x.next.fetch_add(1);
        if (number >= x.count || number > x.first_failure.load())
            return;
        const char* error = nullptr;
        fz_buffer* buffer = page_text(ctx, doc, number, &error);
        if (!buffer) {
            x.fail(number, error ? error : "cannot read page");
            return; // every page still to take comes after this one
        }
        unsigned char* data = nullptr;
        const size_t len = fz_buffer_storage(ctx, buffer, &data);
        try {
            x.pages[static_cast<std::size_t>(number)].assign(reinterpret_cast<const char*>(data), len);
        } catch (const std::exception& e) {
            x.fail(number, e.what());
        }
        fz_drop_buffer(ctx, buffer);
    }
}

// A helper thread: its own context cloned from the base (MuPDF's rule: one context per thread)
// and its own copy of the document, since a document is never shared between threads. If it
// cannot open the file, the other threads take all the pages.
void helper(fz_context* base, const std::string& path, Extraction& x) {
    Context c(fz_clone_context(base));
    if (!c.ctx)
        return;
    const char* error = nullptr;
    fz_document* doc = open_or_error(c.ctx, path.c_str(), &error);
    if (!doc)
        return;
    extract_pages(c.ctx, doc, x);
    fz_drop_document(c.ctx, doc);
}

unsigned default_threads(int pages) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto worth = static_cast<unsigned>(std::max(1, pages / MIN_PDF_PAGES_PER_THREAD));
    return std::min({cores, MAX_PDF_THREADS, worth});
}

std::vector<std::string> extract(const std::string& path, unsigned threads_wanted) {
    Locks locks;
    Context c(fz_new_context(nullptr, &locks.callbacks, FZ_STORE_DEFAULT));
    if (!c.ctx)
        throw std::runtime_error("cannot create MuPDF context");
    fz_context* ctx = c.ctx;
    const char* error = nullptr;
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
    }
    fz_catch(ctx) {
        error = fz_caught_message(ctx);
    }
    if (error)
        throw std::runtime_error(error);
    fz_document* doc = open_or_error(ctx, path.c_str(), &error);
    if (!doc)
        throw std::runtime_error(error ? error : "cannot open document");

    Extraction x;
    x.count = page_count_or_error(ctx, doc, &error);
    if (x.count < 0) {
        const std::string failure = error ? error : "cannot count pages";
        fz_drop_document(ctx, doc);
        throw std::runtime_error(failure);
    }
    std::vector<std::thread> helpers;
    try {
        x.pages.resize(static_cast<std::size_t>(x.count));
        x.errors.resize(static_cast<std::size_t>(x.count));
        const unsigned threads =
            threads_wanted == 0 ? default_threads(x.count) : std::min<unsigned>(threads_wanted, x.count);
        for (unsigned t = 1; t < threads; ++t)
            helpers.emplace_back(helper, ctx, std::cref(path), std::ref(x));
    } catch (const std::system_error&) {
        // No thread to spare: the ones started and this one take all the pages.
    } catch (...) {
        for (auto& h : helpers)
            h.join();
        fz_drop_document(ctx, doc);
        throw;
    }
    extract_pages(ctx, doc, x);
    for (auto& h : helpers)
        h.join();
    fz_drop_document(ctx, doc);

    const int failed = x.first_failure.load();
    if (failed < x.count)
        throw std::runtime_error(x.errors[static_cast<std::size_t>(failed)]);
    return std::move(x.pages);
}

} // namespace

std::vector<std::string> pdf_page_texts(const std::string& path) {
    return extract(path, 0);
}

std::vector<std::string> pdf_page_texts(const std::string& path, unsigned threads) {
    return extract(path, std::max(1u, threads));
}

std::string pdf_text(const std::string& path) {
    const std::vector<std::string> pages = pdf_page_texts(path);
    std::size_t size = 0;
    for (const auto& page : pages)
        size += page.size() + 2;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        out += pages[i];
    }
    return out;
}

} // namespace quenor::documents
