/*
 * Passes calls from page scripts on to the browser window, after turning their loosely typed
 * arguments into the types it expects. Each slot catches standard exceptions and logs them, so
 * that a bad argument does not throw into Qt's event handling.
 */
#include "annotations/js_bridge.h"

#include "annotations/selection_rules.h"
#include "app/quenor_browser_gui.h"
#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"

#include <cmath>
#include <stdexcept>

namespace qa = quenor::annotations;

JSBridge::JSBridge(QuenorBrowserGUI* browser, QObject* parent) : QObject(parent), browser(browser) {}

void JSBridge::receiveSelection(const QString& payload) {
    try {
        const std::string text = qa::selection_text_from_payload(payload.toStdString());
        if (!qa::within_capture_window(text))
            return;
        // A highlight equal to a recorded annotation is dropped without a message; the comparison
        // is exact, including case and white space.
        for (const auto& existing : browser->current_state.value("annotations", quenor::Json::array()))
            if (existing.is_string() && existing.get<std::string>() == text)
                return;
        browser->add_to_right_pane(QString::fromStdString(text));
    } catch (const std::exception& e) {
        quenor::console("[JSBridge Error] Failed to process selection: ", e.what());
    }
}

void JSBridge::removeAnnotationByIndex(const QVariant& index) {
    try {
        browser->remove_annotation_by_index(qa::index_from_script(index));
    } catch (const std::exception& e) {
        quenor::console("[JSBridge] removeAnnotationByIndex error: ", e.what());
    }
}

void JSBridge::removeAnnotationByText(const QVariant& text) {
    try {
        // A null or missing script value becomes an empty string here.
        browser->remove_annotation_by_text(text.isNull() || !text.isValid() ? QString() : text.toString());
    } catch (const std::exception& e) {
        quenor::console("[JSBridge] removeAnnotationByText error: ", e.what());
    }
}
