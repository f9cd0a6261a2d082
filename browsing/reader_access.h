#pragma once
// Before the Qt application object exists: lets screen readers into the pages of the web views.

namespace quenor {

// The engine keeps its pages out of the accessibility tree on Linux unless asked, which leaves a
// reader with empty documents in both views; it still builds a page's tree only once a reader is
// listening. A value the user set is kept.
void open_pages_to_readers();

} // namespace quenor
