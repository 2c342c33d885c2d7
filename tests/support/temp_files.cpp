#include "tests/support/temp_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

std::string uniqueTempFile(const std::string& what, const std::string& suffix)
{
    std::string name = std::string(P_tmpdir) + "/mpm-" + what + "-XXXXXX" + suffix;
    const int descriptor = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0)
        throw std::runtime_error("cannot make a temporary file like " + name);
    close(descriptor);
    return name;
}

TempFile::TempFile(const std::string& contents, const std::string& suffix) : name(uniqueTempFile("file", suffix))
{
    std::ofstream(name, std::ios::binary) << contents;
}

TempFile::~TempFile() { unlink(name.c_str()); }

TempPath::TempPath(const std::string& suffix) : placeholder(uniqueTempFile("path")), name(placeholder + suffix)
{
    if (suffix.empty())
        name += ".new";
}

TempPath::~TempPath()
{
    // A database's journal or log, and the log's index, go with it.
    for (const char* beside : {"", "-journal", "-wal", "-shm"})
        unlink((name + beside).c_str());
    unlink(placeholder.c_str());
}

TempFolder::TempFolder()
{
    char pattern[] = "/tmp/mpm-folder-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    name = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(name, ignored);
}
