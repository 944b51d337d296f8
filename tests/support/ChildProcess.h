#pragma once
#include <functional>

/// Runs the body in a forked child process and gives its exit status: what the body returns,
/// 97 when it throws, or -1 when the child did not exit normally. `asNobody`: when the tests run
/// as root (where permissions stop nothing), the child first becomes the user nobody (98 when
/// it cannot). The child ends with _exit, so no exit handler of the test program runs in it.
int RunInChild(const std::function<int()>& body, bool asNobody = false);
