// Files and paths a test or a benchmark makes in the temporary folder, each
// removed with the object that made it.
#pragma once

#include <string>

// "/tmp/mpm-WHAT-XXXXXX" made unique and created empty; throws on failure.
std::string uniqueTempFile(const std::string& what, const std::string& suffix = "");

// A file holding `contents`.
class TempFile {
public:
    explicit TempFile(const std::string& contents, const std::string& suffix = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return name; }

private:
    std::string name;
};

// A folder of the test's own, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return name; }

private:
    std::string name;
};

// A fresh path where nothing is yet, for a program to create (a database,
// with its journal beside it, or a link).
class TempPath {
public:
    explicit TempPath(const std::string& suffix = "");
    ~TempPath();
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const std::string& path() const { return name; }

private:
    std::string placeholder;  // keeps the name unique while the path is in use
    std::string name;
};
