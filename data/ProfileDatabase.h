#pragma once
#include <string_view>

#include "data/Database.h"

/// The schema script of the profile database, compiled into the program.
std::string_view ProfileSchemaScript();

/// Creates a new, empty profile database at settings.database from the schema script, with the
/// folder that holds it when that is missing (for DB/QUENDAL.GDB under AppPath). Refuses, with a
/// DbError naming the file, when the file exists already, and leaves it untouched.
void CreateProfileDatabase(const ConnectionSettings& settings);
