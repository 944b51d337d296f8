#pragma once
#include <string>
#include <vector>

#include "data/Database.h"

/// Creates a new, empty profile database at settings.database from the schema script, with the
/// folder that holds it when that is missing (for DB/QUENDAL.GDB under AppPath). Refuses, with a
/// DbError naming the file, when the file exists already, and leaves it untouched.
void CreateProfileDatabase(const ConnectionSettings& settings);

/// The rights a desk's user needs on the profile database: SELECT, INSERT, UPDATE and DELETE
/// on every table of the schema script, USAGE on every generator of it, as GRANT statements
/// to the user (an upper-case name that AgencyUserName accepted).
std::vector<std::string> AgencyUserGrants(const std::string& user);

/// The user name as the server keeps it (upper case). Throws DbError for anything but a plain
/// name (a letter, then letters, digits, "_" or "$", at most 31 in all) and for SYSDBA.
std::string AgencyUserName(const std::string& name);

/// Connected as `admin` (SYSDBA or another user administrator of the server), creates the user
/// with the password, or gives an existing one that password, and grants it AgencyUserGrants
/// on admin.database, all committed together. The password goes to the server as a quoted
/// literal; a password that is empty or holds a control character is refused. Throws DbError.
void CreateAgencyUser(const ConnectionSettings& admin, const std::string& name, const std::string& password);
