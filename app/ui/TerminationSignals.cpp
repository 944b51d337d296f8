/*
 * Watches a file descriptor from the Qt event loop and, once it becomes readable, runs the
 * callback on that loop's thread.
 */
#include "app/ui/TerminationSignals.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/SignalMask.h"

void HandleTerminationSignals(std::function<void()> onSignal)
{
    CloseOnTerminationSignal();
    const int fd = TerminationRequestFd();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd, onSignal = std::move(onSignal)] {
        char byte = 0;
        while (::read(fd, &byte, 1) == 1) {
        }
        // Switched off before the callback, which may run an event loop of its own, so that a
        // later byte cannot call it again.
        notifier->setEnabled(false);
        onSignal();
    });
}
