// SPDX-License-Identifier: Apache-2.0
#pragma once

// The device simulator: preloaded (LD_PRELOAD) into an unmodified tool, it
// answers open/ioctl/read/write/close on the board's device nodes with
// models of the hardware behind them. Every other path goes to the real
// system.
//
// A model registers itself from a static initializer in its own source
// file (see registerModel). Models keep state that must survive a run in
// files under stateDir(), and read their settings (faults to inject,
// sizes) from "<stateDir>/<name>.conf" as key=value lines, so a test can
// prepare a board, run a tool, and read the board back.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace devsim
{

/** One open instance of a simulated device. */
class Device
{
public:
    virtual ~Device() = default;

    /** A device request; returns >= 0 on success or -errno. */
    virtual int ioctl(unsigned long request, void* arg);
    /** Return the byte count or -errno. The defaults pass through to the
     *  backing descriptor (see backing()). */
    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
    /** Called once, before the descriptor is closed. */
    virtual void close()
    {}

    /** The real file that backs this instance's descriptor. A character
     *  device is backed by /dev/null; a model of a sysfs attribute returns
     *  the attribute's file so that reads and writes reach it. */
    virtual std::string backing(const std::string& path) const;

    /** The real descriptor, set by the simulator after opening. */
    int fd() const
    {
        return fd_;
    }
    void setFd(int fd)
    {
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/** A family of device nodes. */
class Model
{
public:
    virtual ~Model() = default;
    /** Whether path belongs to this model. */
    virtual bool handles(const std::string& path) const = 0;
    /** Opens path. Returns the instance, or null with error set to the
     *  errno the open fails with (ENOENT for a node that is absent). */
    virtual std::unique_ptr<Device> open(const std::string& path, int flags,
                                         int& error) = 0;
};

/** Makes model answer for its paths; called from static initializers. */
void registerModel(Model* model);

/** Directory of the simulated board's persistent state: the environment's
 *  DEVSIM_STATE_DIR, or /run/devsim. */
std::string stateDir();

/** key=value settings of a model, read from "<stateDir>/<name>.conf";
 *  missing file or key yields the fallback. Lines starting with '#' are
 *  comments. */
class Config
{
public:
    explicit Config(const std::string& name);
    bool has(const std::string& key) const;
    std::string text(const std::string& key,
                     const std::string& fallback = "") const;
    /** Numbers in C notation (0x.. hex, leading 0 octal, decimal). */
    long long number(const std::string& key, long long fallback = 0) const;

private:
    std::map<std::string, std::string> values_;
};

/** Whole-file helpers for model state under stateDir(). */
bool loadState(const std::string& name, std::vector<uint8_t>& bytes);
void saveState(const std::string& name, const std::vector<uint8_t>& bytes);
/** Appends one line to "<stateDir>/<name>", for transcripts a test reads
 *  back (the requests a tool made, in order). */
void appendLog(const std::string& name, const std::string& line);

} // namespace devsim
