/*
 * Extracts the text of a PDF page by page with MuPDF. pdf_page_texts owns the context and the
 * document, and calls helpers that turn MuPDF's errors into a message pointer. It copies that
 * message, releases the document and only then throws. pdf_text joins the resulting pages.
 */
#include "browsing/pdf_text.h"

extern "C" {
#include <mupdf/fitz.h>
}

namespace quenor::documents {
namespace {

// MuPDF reports errors through setjmp/longjmp: no object with a destructor may live in the
// scope of fz_try, so each step works on plain pointers and copies the text out afterwards.
struct Context {
    // May be null when creation fails, so users must test it before any MuPDF call.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    ~Context() {
        if (ctx)
            fz_drop_context(ctx);
    }
};

// A failed count leaves -1, which keeps an error apart from a document with zero pages.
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
    // Without fz_var, values assigned inside fz_try could be lost after the jump, and the cleanup
    // would miss what was already loaded.
    fz_var(page);
    fz_var(text);
    fz_var(buffer);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
        text = fz_new_stext_page_from_page(ctx, page, nullptr);
        buffer = fz_new_buffer_from_stext_page(ctx, text);
    }
    // Runs on success and on failure. The drop functions accept null, so it does not matter which
    // step failed.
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

} // namespace

std::vector<std::string> pdf_page_texts(const std::string& path) {
    Context c;
    if (!c.ctx)
        throw std::runtime_error("cannot create MuPDF context");
    fz_context* ctx = c.ctx;
    const char* error = nullptr;
    fz_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, path.c_str());
    }
    fz_catch(ctx) {
        error = fz_caught_message(ctx);
    }
    // The exception copies the message before the context that holds it is destroyed.
    if (!doc)
        throw std::runtime_error(error ? error : "cannot open document");

    std::vector<std::string> pages;
    std::string failure;
    const int count = page_count_or_error(ctx, doc, &error);
    if (count < 0)
        failure = error ? error : "cannot count pages";
    for (int i = 0; i < count && failure.empty(); ++i) {
        fz_buffer* buffer = page_text(ctx, doc, i, &error);
        if (!buffer) {
            failure = error ? error : "cannot read page";
            break;
        }
        unsigned char* data = nullptr;
        const size_t len = fz_buffer_storage(ctx, buffer, &data);
        // Copies the bytes by length, since the buffer's storage is not treated as a terminated
        // string and is released on the next line.
        pages.emplace_back(reinterpret_cast<const char*>(data), len);
        fz_drop_buffer(ctx, buffer);
    }
    fz_drop_document(ctx, doc);
    if (!failure.empty())
        throw std::runtime_error(failure);
    return pages;
}

std::string pdf_text(const std::string& path) {
    const std::vector<std::string> pages = pdf_page_texts(path);
    std::string out;
    // Empty pages keep their separators: "a", "" and "b" give "a", four line breaks and "b".
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        out += pages[i];
    }
    return out;
}

} // namespace quenor::documents
