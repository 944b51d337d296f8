#include "data/ProfileDatabase.h"

#include <filesystem>
#include <system_error>

#include "SchemaScript.h"

std::string_view ProfileSchemaScript() { return kSchemaScript; }

void CreateProfileDatabase(const ConnectionSettings& settings)
{
    namespace fs = std::filesystem;
    const std::string& database = settings.database;
    // A local file gets its folder; a connection string ("host:/path") is the server's business.
    const bool localFile = !database.empty() && (database[0] == '/' || database.find(':') == std::string::npos);
    if (localFile) {
        const fs::path folder = fs::path(database).parent_path();
        std::error_code ec;
        if (!folder.empty() && !fs::exists(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec) throw DbError("Не удалось создать папку \"" + folder.string() + "\": " + ec.message());
        }
    }
    TDatabase::CreateDatabase(settings, std::string(kSchemaScript));
}
