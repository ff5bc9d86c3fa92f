// Starts the built tagpipe as a process and says what it must write.
#pragma once

#include "cases.h"
#include "child.h"

#include <string>

// tagpipe with this set-up.
Spawn tagpipe(Spawn spawn);

// The usage line for a program invoked as name.
std::string usageline(const std::string &name);

// What tagpipe must write: per input line k, snprintf(tmpl, k, 1), then the line.
std::string expected(const std::string &tmpl, const std::string &input);
