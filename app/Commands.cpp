#include "app/Commands.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "Version.h"
#include "app/Demo.h"
#include "app/SignalMask.h"
#include "app/SystemDateFormat.h"
#include "data/ErrorText.h"
#include "data/ProfileDatabase.h"
#include "data/qd_dm.h"
#include "generator/GenerationRun.h"
#include "settings/AppPaths.h"
#include "tracking/ChangeComparison.h"
#include "tracking/Fingerprints.h"

namespace {

std::string ToBytes(const QString& text)
{
    const QByteArray bytes = QFile::encodeName(text);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void Print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

/// The changed-files list as `changes` prints it: state text, a tab, the name as its bytes.
void PrintChanges(const std::vector<TChangedFile>& rows)
{
    std::string text;
    for (const TChangedFile& row : rows)
        text.append(StateText(row.State)).append("\t").append(row.FileName).append("\n");
    Print(stdout, text);
}

/// The run's user on a terminal: progress on standard error when that is one, the two questions
/// answered by the flags, the changed files on standard output.
class CliRunUi : public RunUi {
public:
    CliRunUi(bool showChanges, bool markPublished)
        : m_showChanges(showChanges), m_markPublished(markPublished), m_terminal(::isatty(STDERR_FILENO) == 1)
    {
    }

    void ShowProgress(int maximum) override
    {
        m_maximum = maximum;
        m_position = 0;
        m_shown = m_terminal;
        Draw();
    }
    void StepProgress() override
    {
        ++m_position;
        const auto now = std::chrono::steady_clock::now();
        if (m_position == m_maximum || now - m_lastDrawn >= std::chrono::milliseconds(100)) Draw();
    }
    void CloseProgress() override
    {
        if (!m_shown) return;
        m_shown = false;
        Print(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    void ShowDeleteError(const std::string& message) override { Print(stderr, ErrorBoxText(message) + "\n"); }
    bool Ask(const std::string& question) override
    {
        if (question == kAskShowChanged) return m_showChanges;
        if (question == kAskMarkPublished) return m_markPublished;
        return false;
    }
    void ShowChangedFiles(const std::string& folder, const std::string& store) override
    {
        PrintChanges(CompareHashes(folder, store));
    }

private:
    void Draw()
    {
        if (!m_shown) return;
        m_lastDrawn = std::chrono::steady_clock::now();
        Print(stderr, "\rОбработка информации... " + std::to_string(m_position) + "/" + std::to_string(m_maximum));
        std::fflush(stderr);
    }

    bool m_showChanges;
    bool m_markPublished;
    bool m_terminal;
    bool m_shown = false;
    int m_maximum = 0;
    int m_position = 0;
    std::chrono::steady_clock::time_point m_lastDrawn;
};

// A database string that names a file on this machine (not "host:/path" or "inet://...").
bool IsLocalDatabaseFile(const std::string& database)
{
    if (database.empty()) return false;
    return database[0] == '/' || database[0] == '.' || database.find(':') == std::string::npos;
}

bool PathExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// Gives the finished file its name, which no other file may have taken meanwhile.
void PublishFile(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {  // a file system without the flag
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        error = errno;
    }
    if (error == EEXIST) throw DbError("Файл базы данных \"" + to + "\" уже существует; он оставлен без изменений");
    throw DbError("Не удалось создать базу данных \"" + to + "\": " + std::strerror(error));
}

std::string Seconds(double seconds)
{
    char buffer[32];
    // Locale-free: always a full stop, whatever LC_NUMERIC says.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

/// The data module of one command, known as `dm` while it lives.
class CommandDataModule {
public:
    CommandDataModule() : m_previous(dm) { dm = &module; }
    ~CommandDataModule() { dm = m_previous; }
    CommandDataModule(const CommandDataModule&) = delete;
    CommandDataModule& operator=(const CommandDataModule&) = delete;
    Tdm module;

private:
    Tdm* m_previous;
};

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption appDir("app-dir", QString(), "DIR");
    const QCommandLineOption database("database", QString(), "CONN");
    const QCommandLineOption user("user", QString(), "NAME");
    const QCommandLineOption showChanges("show-changes");
    const QCommandLineOption markPublished("mark-published");
    const QCommandLineOption demo("demo");
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version(QStringList{"v", "version"});
    parser.addOptions({appDir, database, user, showChanges, markPublished, demo, help, version});

    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString name = unknown.front();
            throw std::runtime_error("Неизвестный параметр: " + ToBytes((name.size() == 1 ? "-" : "--") + name));
        }
        throw std::runtime_error(ToBytes(parser.errorText()));
    }

    CommandLine line;
    line.help = parser.isSet(help);
    line.version = parser.isSet(version);
    if (parser.isSet(appDir)) line.appDir = ToBytes(parser.value(appDir));
    if (parser.isSet(database)) line.database = ToBytes(parser.value(database));
    if (parser.isSet(user)) line.user = ToBytes(parser.value(user));
    line.showChanges = parser.isSet(showChanges);
    line.markPublished = parser.isSet(markPublished);
    line.demo = parser.isSet(demo);
    if (line.help || line.version) return line;

    const QStringList words = parser.positionalArguments();
    if (words.size() > 1) throw std::runtime_error("Лишний аргумент: " + ToBytes(words.at(1)));
    if (!words.isEmpty()) {
        line.command = ToBytes(words.front());
        const bool known = line.command == kCommandGenerate || line.command == kCommandChanges ||
                           line.command == kCommandMarkPublished || line.command == kCommandCreateDatabase;
        if (!known) throw std::runtime_error("Неизвестная команда: " + line.command + " (см. velmora --help)");
    }
    if ((line.showChanges || line.markPublished) && line.command != kCommandGenerate) {
        throw std::runtime_error(std::string("Параметр --") + (line.showChanges ? "show-changes" : "mark-published") +
                                 " относится только к команде generate");
    }
    if (line.demo && line.command != kCommandCreateDatabase) {
        throw std::runtime_error("Параметр --demo относится только к команде create-database");
    }
    return line;
}

std::string HelpText()
{
    return "Использование:\n"
           "  velmora [ПАРАМЕТРЫ]                       программа для рабочего стола\n"
           "  velmora generate [--show-changes] [--mark-published] [ПАРАМЕТРЫ]\n"
           "                                            создать сайт в out/ без окна\n"
           "  velmora changes [ПАРАМЕТРЫ]               файлы out/, изменившиеся с последней пометки\n"
           "  velmora mark-published [ПАРАМЕТРЫ]        пометить все файлы out/ как обновленные\n"
           "  velmora create-database [--demo] [ПАРАМЕТРЫ]\n"
           "                                            создать DB/QUENDAL.GDB (с --demo: и пример сайта)\n"
           "\n"
           "Параметры:\n"
           "  --app-dir DIR      папка программы (иначе VELMORA_HOME, папка программы или\n"
           "                     ~/.local/share/velmora)\n"
           "  --database CONN    база данных (иначе VELMORA_DATABASE или DB/QUENDAL.GDB)\n"
           "  --user NAME        пользователь базы (иначе VELMORA_USER или SYSDBA);\n"
           "                     пароль берется только из VELMORA_PASSWORD\n"
           "  --show-changes     generate: вывести измененные файлы, как это делает changes\n"
           "  --mark-published   generate: затем пометить все файлы как обновленные\n"
           "  --demo             create-database: заполнить базу примерами, положить шаблоны,\n"
           "                     Velmora.ini и out/ (уже имеющиеся файлы не заменяются)\n"
           "  -h, --help         эта справка\n"
           "  -v, --version      версия программы\n";
}

std::string VersionText() { return std::string("velmora ") + VELMORA_VERSION + "\n"; }

void UseUtf8Locale()
{
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
    }
    // Numbers are written and read the same way everywhere.
    std::setlocale(LC_NUMERIC, "C");
}

void GenerateCommand(const AppPaths& paths, const ConnectionSettings& connection, bool showChanges, bool markPublished)
{
    CommandDataModule data;
    data.module.ConnectAndOpen(connection);
    CliRunUi ui(showChanges, markPublished);
    const auto start = std::chrono::steady_clock::now();
    const RunSummary summary = RunGeneration(data.module, paths, SystemDateFormat(), ui);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    Print(stdout, std::to_string(summary.profiles) + " profiles, " + std::to_string(summary.galleryPages) +
                      " gallery pages, " + std::to_string(summary.profilePages) + " profile pages, " +
                      std::to_string(summary.photos) + " photos in " + Seconds(elapsed.count()) + " s\n");
}

void ChangesCommand(const AppPaths& paths)
{
    PrintChanges(CompareHashes(paths.OutPath(), paths.File(kStoreFileName)));
}

void MarkPublishedCommand(const AppPaths& paths)
{
    StoreHashes(paths.OutPath(), paths.File(kStoreFileName));
}

void CreateDatabaseCommand(const AppPaths& paths, const ConnectionSettings& connection, bool demo)
{
    const std::string& database = connection.database;
    if (!IsLocalDatabaseFile(database)) {
        CreateProfileDatabase(connection);
        if (demo) InstallDemo(paths, connection);
        return;
    }
    if (PathExists(database))
        throw DbError("Файл базы данных \"" + database + "\" уже существует; он оставлен без изменений");
    // The database is made under a name of this process and takes its own name only when it is
    // whole, the demo in: a command ended by a termination signal (at once: the engine rolls back
    // what was not committed) or by an error leaves nothing in the way of the next try.
    ConnectionSettings making = connection;
    making.database = database + ".new-" + std::to_string(::getpid());
    ::unlink(making.database.c_str());  // left by a process of the same number that was killed
    const RemoveOnTermination unfinished(making.database);
    try {
        CreateProfileDatabase(making);
        if (demo) InstallDemo(paths, making);
        PublishFile(making.database, database);
    }
    catch (const DbError& e) {
        ::unlink(making.database.c_str());
        throw DbError(Replaced(e.what(), making.database, database), e.GdsCode());
    }
    catch (...) {
        ::unlink(making.database.c_str());
        throw;
    }
}

int RunCommand(const CommandLine& line, const AppPaths& paths, const ConnectionSettings& connection, int& argc,
               char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kApplicationTitle);
    QCoreApplication::setApplicationVersion(VELMORA_VERSION);
    UseUtf8Locale();
    try {
        if (line.command == kCommandGenerate) {
            GenerateCommand(paths, connection, line.showChanges, line.markPublished);
        }
        else if (line.command == kCommandChanges) {
            ChangesCommand(paths);
        }
        else if (line.command == kCommandMarkPublished) {
            MarkPublishedCommand(paths);
        }
        else if (line.command == kCommandCreateDatabase) {
            CreateDatabaseCommand(paths, connection, line.demo);
        }
        else {
            throw std::runtime_error("Неизвестная команда: " + line.command);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw std::runtime_error("Ошибка записи в стандартный вывод");
        return 0;
    }
    catch (const std::exception& e) {
        std::fflush(stdout);
        Print(stderr, ErrorBoxText(e.what()) + "\n");
        return 1;
    }
}
