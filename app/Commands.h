#pragma once
#include <optional>
#include <string>

#include <QStringList>

struct AppPaths;
struct ConnectionSettings;

inline constexpr char kCommandGenerate[] = "generate";
inline constexpr char kCommandChanges[] = "changes";
inline constexpr char kCommandMarkPublished[] = "mark-published";
inline constexpr char kCommandCreateDatabase[] = "create-database";
inline constexpr char kCommandPublish[] = "publish";

/// What the command line asks for. Options may stand before or after the command word.
struct CommandLine {
    std::string command;         ///< empty: the desktop program
    bool showChanges = false;    ///< generate: answer "Yes" to the first end-of-run question
    bool markPublished = false;  ///< generate: answer "Yes" to the second one
    bool demo = false;           ///< create-database: fill in the demo installation
    bool dryRun = false;         ///< publish: print the plan, send nothing
    bool help = false;
    bool version = false;
    std::optional<std::string> appDir, database, user;
};

/// Parses the arguments, the program name first. Throws std::runtime_error with a sentence for
/// the user (unknown option or command, an option that belongs to another command).
CommandLine ParseCommandLine(const QStringList& arguments);

std::string HelpText();
std::string VersionText();

/// Runs the headless command of the line with a QCoreApplication: no display is needed.
/// Every failure is printed on standard error as the error box would show it; returns the exit
/// status (0 success, 1 failure).
int RunCommand(const CommandLine& line, const AppPaths& paths, const ConnectionSettings& connection, int& argc,
               char** argv);

/// The commands themselves; each throws on failure.
void GenerateCommand(const AppPaths& paths, const ConnectionSettings& connection, bool showChanges, bool markPublished);
void ChangesCommand(const AppPaths& paths);
void MarkPublishedCommand(const AppPaths& paths);
void CreateDatabaseCommand(const AppPaths& paths, const ConnectionSettings& connection, bool demo);
/// Sends what changed in out/ to the publish target (or, dry, prints the plan only).
void PublishCommand(const AppPaths& paths, bool dryRun);

/// Makes the C library's character type UTF-8 (the database engine converts file names with
/// it): the environment's locale, or C.UTF-8 when that is not a UTF-8 one.
void UseUtf8Locale();
