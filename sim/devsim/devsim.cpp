// SPDX-License-Identifier: Apache-2.0
// The interposed entry points must keep their own symbol names: without
// this, the large-file switch renames open to open64 in the headers.
#undef _FILE_OFFSET_BITS

#include "devsim.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace devsim
{

namespace
{

// Finds the definition of name that comes after this library in the dynamic lookup order, so each
// wrapper below can call the C library's own version instead of recursing into itself.
template <typename F>
F realFunction(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);

// The next-in-order versions of the interposed calls, all resolved together the first time real()
// is used.
struct Real
{
    OpenFn open = realFunction<OpenFn>("open");
    OpenatFn openat = realFunction<OpenatFn>("openat");
    CloseFn close = realFunction<CloseFn>("close");
    IoctlFn ioctl = realFunction<IoctlFn>("ioctl");
    ReadFn read = realFunction<ReadFn>("read");
    WriteFn write = realFunction<WriteFn>("write");
};

const Real& real()
{
    static const Real functions;
    return functions;
}

// Models are kept in registration order; open maps each real descriptor to the simulated instance
// answering on it, and lock guards both containers.
struct Registry
{
    std::mutex lock;
    std::vector<Model*> models;
    std::unordered_map<int, std::unique_ptr<Device>> open;
};

Registry& registry()
{
    // Being created on first use, the registry is ready even when a model's static initializer in
    // another file runs before this file's statics.
    static Registry* r = new Registry; // never destroyed: used at exit
    return *r;
}

// The first registered model whose handles() accepts the path wins, so registration order settles
// overlaps; the caller must hold the registry lock.
Model* modelFor(const std::string& path)
{
    for (Model* m : registry().models)
    {
        if (m->handles(path))
        {
            return m;
        }
    }
    return nullptr;
}

/** Opens path through its model; returns -2 when no model handles it. */
int simulatedOpen(const char* path, int flags, mode_t mode)
{
    // -2 is never a real open result, so the wrappers can tell "not simulated" (fall through to
    // the real open) from a failed simulated open (-1 with errno).
    if (path == nullptr)
    {
        return -2;
    }
    std::string p(path);
    Model* model = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        model = modelFor(p);
    }
    if (model == nullptr)
    {
        return -2;
    }
    // The lock is not held while the model opens: a model that reads its
    // settings or writes its transcript reaches the interposed read and
    // write, which take the lock.
    int error = 0;
    auto device = model->open(p, flags, error);
    if (!device)
    {
        // A model that returns null without setting error is reported as an absent node.
        errno = error != 0 ? error : ENOENT;
        return -1;
    }
    std::string backing = device->backing(p);
    // A /dev/null backing is opened read-write with only the caller's O_CLOEXEC kept, so flags
    // such as O_CREAT, O_TRUNC or O_WRONLY never reach it; any other backing file gets the tool's
    // flags unchanged.
    int backingFlags =
        backing == "/dev/null" ? (O_RDWR | (flags & O_CLOEXEC)) : flags;
    int fd = real().open(backing.c_str(), backingFlags, mode);
    if (fd < 0)
    {
        // errno here comes from the real open, and the device is dropped without its close() being
        // called.
        return -1;
    }
    // The descriptor must be set before the device is registered, since the default read and write
    // use it.
    device->setFd(fd);
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().open[fd] = std::move(device);
    return fd;
}

// The caller holds the lock; the returned pointer is used after the lock is released, while the
// map still owns the device.
Device* deviceFor(int fd)
{
    auto& open = registry().open;
    auto it = open.find(fd);
    return it == open.end() ? nullptr : it->second.get();
}

// Turns the -errno convention of Device into the C library's: -1 with errno set, e.g. -ENOTTY
// becomes -1 with errno ENOTTY; non-negative values pass through.
template <typename T>
T result(T r)
{
    if (r < 0)
    {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

mode_t modeArgument(int flags, va_list args)
{
    // The mode argument is only present with O_CREAT or O_TMPFILE; O_TMPFILE shares bits with
    // O_DIRECTORY, so all of its bits must match.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    {
        return static_cast<mode_t>(va_arg(args, int));
    }
    return 0;
}

} // namespace

int Device::ioctl(unsigned long, void*)
{
    return -ENOTTY;
}

// On a /dev/null backing this reads end of file (0); a failure is returned as -errno.
ssize_t Device::read(void* buf, size_t count)
{
    ssize_t r = real().read(fd_, buf, count);
    return r < 0 ? -errno : r;
}

// On a /dev/null backing every byte is accepted and the count returned.
ssize_t Device::write(const void* buf, size_t count)
{
    ssize_t r = real().write(fd_, buf, count);
    return r < 0 ? -errno : r;
}

std::string Device::backing(const std::string&) const
{
    return "/dev/null";
}

// The model is not owned and must live as long as the process.
void registerModel(Model* model)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().models.push_back(model);
}

std::string stateDir()
{
    const char* dir = std::getenv("DEVSIM_STATE_DIR");
    // An unset or empty variable both fall back to /run/devsim.
    return dir != nullptr && *dir != '\0' ? dir : "/run/devsim";
}

Config::Config(const std::string& name)
{
    // A missing file leaves values_ empty, so every lookup yields its fallback.
    std::ifstream in(stateDir() + "/" + name + ".conf");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        // Splits at the first '=' with no trimming, so "a = b" stores key "a " and value " b"; a
        // repeated key keeps its last value, and lines without '=' are ignored.
        auto eq = line.find('=');
        if (eq != std::string::npos)
        {
            values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
}

bool Config::has(const std::string& key) const
{
    return values_.count(key) != 0;
}

std::string Config::text(const std::string& key,
                         const std::string& fallback) const
{
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

long long Config::number(const std::string& key, long long fallback) const
{
    auto it = values_.find(key);
    if (it == values_.end())
    {
        return fallback;
    }
    // A present key that is not a number reads as 0, not the fallback; "0x10" gives 16 and "010"
    // gives 8.
    return std::strtoll(it->second.c_str(), nullptr, 0);
}

bool loadState(const std::string& name, std::vector<uint8_t>& bytes)
{
    std::ifstream in(stateDir() + "/" + name, std::ios::binary);
    if (!in)
    {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
    return true;
}

void saveState(const std::string& name, const std::vector<uint8_t>& bytes)
{
    // Only the last path component is created; an error such as the directory already existing is
    // ignored.
    mkdir(stateDir().c_str(), 0755);
    std::ofstream out(stateDir() + "/" + name,
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void appendLog(const std::string& name, const std::string& line)
{
    mkdir(stateDir().c_str(), 0755);
    std::ofstream out(stateDir() + "/" + name, std::ios::app);
    out << line << '\n';
}

} // namespace devsim

// The interposed C library entry points.

extern "C"
{

    int open(const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        mode_t mode = devsim::modeArgument(flags, args);
        va_end(args);
        int fd = devsim::simulatedOpen(path, flags, mode);
        // The mode read above is passed on as the real open's variadic argument.
        return fd != -2 ? fd : devsim::real().open(path, flags, mode);
    }

    int open64(const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        mode_t mode = devsim::modeArgument(flags, args);
        va_end(args);
        int fd = devsim::simulatedOpen(path, flags, mode);
        return fd != -2 ? fd : devsim::real().open(path, flags, mode);
    }

    int __open_2(const char* path, int flags)
    {
        // These entry points take no mode, so open finds no O_CREAT and reads none.
        return open(path, flags);
    }

    int __open64_2(const char* path, int flags)
    {
        return open(path, flags);
    }

    int openat(int dirfd, const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        mode_t mode = devsim::modeArgument(flags, args);
        va_end(args);
        // A relative path is only tried with AT_FDCWD, and then as given, so it matches only a
        // model whose handles() accepts that relative string; paths relative to another directory
        // always go to the real openat.
        if (path[0] == '/' || dirfd == AT_FDCWD)
        {
            int fd = devsim::simulatedOpen(path, flags, mode);
            if (fd != -2)
            {
                return fd;
            }
        }
        return devsim::real().openat(dirfd, path, flags, mode);
    }

    int openat64(int dirfd, const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        mode_t mode = devsim::modeArgument(flags, args);
        va_end(args);
        return openat(dirfd, path, flags, mode);
    }

    int close(int fd)
    {
        // The device is taken out under the lock, but its close() runs unlocked because a model
        // that saves state there reaches the interposed open, write and close, which take the
        // lock; it is destroyed after the real close.
        std::unique_ptr<devsim::Device> device;
        {
            std::lock_guard<std::mutex> guard(devsim::registry().lock);
            auto& open = devsim::registry().open;
            auto it = open.find(fd);
            if (it != open.end())
            {
                device = std::move(it->second);
                open.erase(it);
            }
        }
        if (device)
        {
            device->close();
        }
        return devsim::real().close(fd);
    }

    int ioctl(int fd, unsigned long request, ...)
    {
        va_list args;
        va_start(args, request);
        // One pointer-sized argument is always read; requests that pass an integer, such as an I2C
        // address or a frequency, arrive this way too.
        void* arg = va_arg(args, void*);
        va_end(args);
        // The lock is not held while the model runs: a model that keeps
        // its state or transcript in files reaches the interposed
        // open/write/close itself, which take the lock.
        devsim::Device* device = nullptr;
        {
            std::lock_guard<std::mutex> guard(devsim::registry().lock);
            device = devsim::deviceFor(fd);
        }
        if (device == nullptr)
        {
            return devsim::real().ioctl(fd, request, arg);
        }
        return devsim::result(device->ioctl(request, arg));
    }

    ssize_t read(int fd, void* buf, size_t count)
    {
        devsim::Device* device = nullptr;
        {
            std::lock_guard<std::mutex> guard(devsim::registry().lock);
            device = devsim::deviceFor(fd);
        }
        if (device == nullptr)
        {
            return devsim::real().read(fd, buf, count);
        }
        return devsim::result(device->read(buf, count));
    }

    ssize_t write(int fd, const void* buf, size_t count)
    {
        devsim::Device* device = nullptr;
        {
            std::lock_guard<std::mutex> guard(devsim::registry().lock);
            device = devsim::deviceFor(fd);
        }
        if (device == nullptr)
        {
            return devsim::real().write(fd, buf, count);
        }
        return devsim::result(device->write(buf, count));
    }

} // extern "C"
