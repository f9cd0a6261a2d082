/*
 * Turns calls from the page's scripts into Qt signals. Each slot converts its argument and emits
 * one signal; standard exceptions are caught and written to the console, so a malformed argument
 * does not throw into Qt's event handling.
 */
#include "browsing/js_bridge.h"

#include "annotations/selection_rules.h"
#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"

#include <cmath>
#include <stdexcept>

namespace qa = quenor::annotations;

void JSBridge::receiveSelection(const QString& payload) {
    try {
        const std::string text = qa::selection_text_from_payload(payload.toStdString());
        // Text outside the capture limits is dropped without a message or a signal.
        if (!qa::within_capture_window(text))
            return;
        emit selection_received(QString::fromStdString(text));
    } catch (const std::exception& e) {
        quenor::console("[JSBridge Error] Failed to process selection: ", e.what());
    }
}

void JSBridge::removeAnnotationByIndex(const QVariant& index) {
    try {
        // The conversion runs before the signal, so if it throws, no receiver is asked to remove
        // anything.
        emit remove_by_index_requested(qa::index_from_script(index));
    } catch (const std::exception& e) {
        quenor::console("[JSBridge] removeAnnotationByIndex error: ", e.what());
    }
}

void JSBridge::removeAnnotationByText(const QVariant& text) {
    try {
        // A missing value is passed on as an empty string rather than dropped, so receivers must
        // handle empty text.
        emit remove_by_text_requested(text.isNull() || !text.isValid() ? QString() : text.toString());
    } catch (const std::exception& e) {
        quenor::console("[JSBridge] removeAnnotationByText error: ", e.what());
    }
}

void JSBridge::showSelectionsPage(const QVariant& page) {
    try {
        emit selections_page_requested(qa::index_from_script(page));
    } catch (const std::exception& e) {
        quenor::console("[JSBridge] showSelectionsPage error: ", e.what());
    }
}
