#include "generator/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/AppPaths.h"
#include "settings/GeneratorSettings.h"
#include "settings/IniFile.h"

std::string GalleryPageName(const TGeneratorSettings& settings, int g)
{
    return settings.gallery_page + std::to_string(g) + "." + settings.page_ext;
}

std::string DetailPageName(const TGeneratorSettings& settings, const std::string& id, int k)
{
    return settings.detail_page + id + "_" + std::to_string(k) + "." + settings.page_ext;
}

std::string SmallPhotoName(const TGeneratorSettings& settings, const std::string& id)
{
    return settings.small_photo + id + ".jpg";
}

std::string BigPhotoName(const TGeneratorSettings& settings, const std::string& id, int k)
{
    return settings.big_photo + id + "_" + std::to_string(k) + ".jpg";
}

OutputInventory::OutputInventory(const AppPaths& paths) : m_listPath(paths.File(kInventoryFileName)) {}

OutputInventory::~OutputInventory()
{
    CloseList();
}

void OutputInventory::CloseList()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void OutputInventory::StartList()
{
    CloseList();
    m_fd = ::open(m_listPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
}

bool OutputInventory::DeletePreviousOutput(std::string* error)
{
    CloseList();
    bool ok = true;
    struct stat st {};
    if (::stat(m_listPath.c_str(), &st) == 0 || errno != ENOENT) {
        try {
            m_lines.LoadFromFile(m_listPath);
            for (std::size_t i = 0; i < m_lines.Count(); ++i) {
                const std::string& path = m_lines.Line(i);
                // Deleted as a file: a folder (or anything else that will not go) stays.
                if (!path.empty()) ::unlink(path.c_str());
            }
        } catch (const FileError& e) {
            if (error) *error = e.what();
            ok = false;
        }
    }
    m_lines.Clear();
    // Only now that the old files are gone may their list go: a run that dies before this
    // point leaves the old list for the next run.
    StartList();
    return ok;
}

void OutputInventory::AddOutputFile(const std::string& path)
{
    m_lines.Add(path);
    if (m_fd < 0) return;
    const std::string line = path + "\r\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t put = ::write(m_fd, line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // The file now ends in a piece of a line; SaveOutputInventory writes it whole.
            CloseList();
            throw FileError("Stream write error");
        }
        done += static_cast<std::size_t>(put);
    }
}

void OutputInventory::SaveOutputInventory()
{
    if (m_fd >= 0) {
        const bool synced = ::fsync(m_fd) == 0;
        const bool closed = ::close(m_fd) == 0;
        m_fd = -1;
        if (synced && closed) return;
    }
    m_lines.SaveToFile(m_listPath);
}
