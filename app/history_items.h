#pragma once
// What a results-list item names: (timestamp key, index) from its item data; none for the
// placeholder. Shared by the window's history files.
#include <QListWidgetItem>
#include <QVariantMap>

#include <optional>
#include <string>
#include <utility>

namespace quenor::app {

inline std::optional<std::pair<std::string, int>> history_item_sample(const QListWidgetItem* item) {
    if (!item)
        return std::nullopt;
    const QVariant data = item->data(Qt::UserRole);
    if (data.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = data.toMap();
    if (!map.contains(QStringLiteral("timestamp")))
        return std::nullopt;
    bool ok = false;
    const int index = map.value(QStringLiteral("index")).toInt(&ok);
    if (!ok)
        return std::nullopt;
    return std::make_pair(map.value(QStringLiteral("timestamp")).toString().toStdString(), index);
}

} // namespace quenor::app
