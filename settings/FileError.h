#pragma once
#include <stdexcept>

/// "Unable to write to <path>" and the other file errors of the core; what() is UTF-8.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
