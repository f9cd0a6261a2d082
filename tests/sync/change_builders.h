#pragma once
// Short ways to write records and changes in the sync tests' tables.
#include "sync/history_change.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace quenor::sync::test {

// Record keys the tables share: K and the key one microsecond after it, one earlier and one later.
inline const std::string K = "2026-03-14 19:15:02.123456";
inline const std::string K_NEXT = "2026-03-14 19:15:02.123457";
inline const std::string K_EARLY = "2026-03-14 09:00:00.000000";
inline const std::string K2 = "2026-03-15 08:00:00.000000";

// Change ids from small numbers, so that a table can say which deletion an undo names.
inline std::string id(int n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    return digits;
}

inline Json record(std::initializer_list<const char*> texts) {
    Json selections = Json::array();
    for (const char* t : texts)
        selections.push_back(Json{{"text", t}});
    return Json{{"selections", selections}};
}

inline Change add(int n, const std::string& key, Json r) {
    return Change{id(n), ChangeKind::Add, key, std::move(r), -1, "", 0};
}
inline Change del(int n, const std::string& key, int sample) {
    return Change{id(n), ChangeKind::Delete, key, nullptr, sample, "", 0};
}
inline Change undo(int n, const std::string& key, int sample, int of) {
    return Change{id(n), ChangeKind::Undo, key, nullptr, sample, id(of), 0};
}

} // namespace quenor::sync::test
