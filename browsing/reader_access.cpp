/*
 * Sets one environment variable on Linux, unless it already exists, even with an empty value;
 * elsewhere it does nothing.
 */
#include "browsing/reader_access.h"

#include <QByteArray>
#include <QtGlobal>

namespace quenor {

void open_pages_to_readers() {
#if defined(Q_OS_LINUX)
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", QByteArrayLiteral("1"));
#endif
}

} // namespace quenor
