#include "tests/extension/ipc/process/fuse_stall.hpp"

#define FUSE_USE_VERSION 31
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvane::test {

namespace {

constexpr fuse_ino_t kFileInode = 2;
void (*readHook)() = nullptr;

struct stat attributesOf(fuse_ino_t inode)
{
    struct stat st {};
    st.st_ino = inode;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (inode == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = kStallingFileBytes;
    }
    return st;
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kStallingFile) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFileInode;
    entry.attr = attributesOf(kFileInode);
    entry.attr_timeout = entry.entry_timeout = 3600;
    fuse_reply_entry(request, &entry);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
{
    const auto st = attributesOf(inode);
    fuse_reply_attr(request, &st, 3600);
}

void open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    if (inode != kFileInode)
        fuse_reply_err(request, EISDIR);
    else
        fuse_reply_open(request, info);
}

// Never answered: the reader waits until this process goes.
void read(fuse_req_t, fuse_ino_t, size_t, off_t, fuse_file_info*)
{
    if (readHook)
        readHook();
}

}  // namespace

bool serveStallingFiles(const std::string& mountpoint, void (*onRead)())
{
    readHook = onRead;
    static fuse_lowlevel_ops ops{};
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.open = open;
    ops.read = read;
    char name[] = "ipc_test_peer";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!session || fuse_session_mount(session, mountpoint.c_str()) != 0)
        return false;
    std::thread([session] { fuse_session_loop(session); }).detach();
    return true;
}

}  // namespace corvane::test
