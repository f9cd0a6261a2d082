// The main window's tile operations: resolution, fetching, history, rendering, join and chain.
#include "app/quenor_browser_gui.h"

#include <QListWidgetItem>

// The empty string is also what the resolver in tiles/tile_resolve.h returns for a refused
// reference, so a caller has to test for it before using the path.
std::string QuenorBrowserGUI::_resolve_qnr_abs(const std::string&) { return {}; }
void QuenorBrowserGUI::_append_qnr_image(std::vector<std::string>&, const std::string&, double) {}
std::optional<std::string> QuenorBrowserGUI::_png_bytes_from_entry(const quenor::Json&) { return std::nullopt; }
void QuenorBrowserGUI::toggle_history_mode(int) {}
void QuenorBrowserGUI::_build_history_list() {}
void QuenorBrowserGUI::_add_sample_item(const std::string&, int, const std::string&) {}
void QuenorBrowserGUI::display_selected_result(QListWidgetItem*) {}
void QuenorBrowserGUI::render_single_sample(const quenor::Json&) {}
void QuenorBrowserGUI::delete_selected_result() {}
// The second half is an empty JSON object and not null, so a caller can look up keys in it without
// checking its type first.
std::pair<std::string, quenor::Json> QuenorBrowserGUI::_compose_tiles_to_png(const std::vector<quenor::Json>&) {
    return {std::string(), quenor::Json::object()};
}
void QuenorBrowserGUI::join_selected_tiles(const std::string&, int, bool) {}
void QuenorBrowserGUI::_chain_last_result() {}
