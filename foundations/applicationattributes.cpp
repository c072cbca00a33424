/*
 * Implements the process-wide ApplicationAttributes object and its folder checks. initInstance
 * replaces any existing object, and freeInstance deletes it and clears the pointer.
 * configureUrRootDirectory tests a folder through runCommand, either locally or over ssh, and
 * adopts it only when the test succeeds. setTempDirectory creates or checks a folder with POSIX
 * calls before storing its full path. On failure, both keep the old value and print what went
 * wrong.
 */
#include "applicationattributes.h"

#include "qfileaccess.h"

#include <QString>
#include <QStringList>

#include <cerrno>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fundamentals {

char const* const __defaultUrRootDirectory = "/root/";

ApplicationAttributes* ApplicationAttributes::_instance = nullptr;

void ApplicationAttributes::initInstance()
{
    // Deleting first means a repeated initInstance discards the old object, and pointers obtained
    // earlier from getInstance no longer point to a live object.
    delete _instance;
    _instance = new ApplicationAttributes();
}

void ApplicationAttributes::freeInstance()
{
    delete _instance;
    _instance = nullptr;
}

ApplicationAttributes::ApplicationAttributes()
    : tempDirectory(getCurrentWorkingDirectory()), urRootDirectory(__defaultUrRootDirectory)
{}

ApplicationAttributes::~ApplicationAttributes() = default;

bool ApplicationAttributes::configureUrRootDirectory(std::string const& directory,
                                                     std::string const& hostAddress)
{
    std::string folder = directory;
    // An empty directory becomes "/", so the root folder is what gets tested.
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    // The folder is one argument of `[`, on the remote host inside single
    // quotes: nothing in it can change what is run.
    QStringList const test{QStringLiteral("["), QStringLiteral("-d"),
                           QString::fromStdString(folder), QStringLiteral("]")};
    // The address is compared as exact text, so "localhost" or any other spelling of the local
    // machine goes through ssh.
    QStringList const command =
        hostAddress == "127.0.0.1"
            ? test
            : prependSshpassForHost(QString::fromStdString(hostAddress), test);
    // On the controller host with the remote folder test's time limit, so
    // that a host that does not answer cannot hold the caller.
    int const result = hostAddress == "127.0.0.1" ? runCommand(command)
                                                  : runCommand(command, kRemoteDirectoryTimeoutMs);
    // Only a result of 0 adopts the folder; any other result leaves urRootDirectory unchanged.
    if (result == 0) {
        urRootDirectory = folder;
        return true;
    }
    std::cout << "Failed to set UR root directory to " << folder << std::endl;
    std::cout << "Using previous UR root directory: " << urRootDirectory << std::endl;
    return false;
}

std::string ApplicationAttributes::getCurrentWorkingDirectory() const
{
    char buffer[4096];
    // A working directory longer than the buffer also makes getcwd fail, which gives an empty
    // string.
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return std::string();
    }
    return std::string(buffer) + "/";
}

std::string ApplicationAttributes::fullPath(char const* name) const
{
    std::string path = name ? name : "";
    if (path.empty()) {
        return path;
    }
    if (path.front() != '/') {
        // When the working directory is unknown, a relative name stays relative.
        path = getCurrentWorkingDirectory() + path;
    }
    if (path.back() != '/') {
        path += '/';
    }
    return path;
}

bool ApplicationAttributes::setTempDirectory(char const* directory)
{
    std::string const name = directory ? directory : "";
    // The file-system calls below use the name as given, relative to the working directory, while
    // full is the path that gets stored.
    std::string const full = fullPath(name.c_str());

    char const* problem = nullptr;
    // A null or empty directory makes mkdir fail with an error other than EEXIST, so it is
    // reported as not creatable.
    if (::mkdir(name.c_str(), 0777) != 0) {
        // An existing path is accepted only if it is a directory the process can write to.
        if (errno == EEXIST) {
            struct stat status;
            if (::stat(name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                problem = " is not a directory.";
            } else if (::access(name.c_str(), W_OK) != 0) {
                problem = "does not have write access.";
            }
        } else {
            problem = "could not be created and does not exist.";
        }
    }
    if (problem == nullptr) {
        tempDirectory = full;
        std::cerr << "Setting temp directory to " << tempDirectory << std::endl;
        return true;
    }
    std::cerr << name << problem << std::endl;
    std::cerr << "Failed to set temp directory to " << full << std::endl;
    std::cerr << "Using previous temp directory: " << tempDirectory << std::endl;
    return false;
}

} // namespace fundamentals
