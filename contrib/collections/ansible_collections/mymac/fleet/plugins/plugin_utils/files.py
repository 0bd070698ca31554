"""The collection directory's trust rules and its file operations. The
directory may be writable by others: every name in it that the writer
reads or replaces must be a regular file (a directory, for a host's) of
the writer's own user with one link, or absent. Names are opened without
following links, and a FIFO never holds a read. Each file is written
under a temporary name, synced, renamed over its name and the directory
synced; the history alone is appended to in place."""

import calendar
import errno
import fcntl
import os
import secrets
import stat
import time

from ansible_collections.mymac.fleet.plugins.plugin_utils.formats import FILE

NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
# How long a write waits for another run's write to end.
LOCK_WAIT = 120


class Failure(Exception):
    pass


def fail(what, err):
    raise Failure("%s: %s" % (what, getattr(err, "strerror", None) or err))


def epoch(when):
    return calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ"))


def check_entry(dirfd, name, kind=stat.S_IFREG, shown=None):
    """Stops unless name in dirfd is absent, or of kind, the writer's own
    user's, and, for a file, its only link. Returns its stat, or None."""
    try:
        st = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    except OSError as err:
        fail("cannot check %s" % (shown or name), err)
    refuse(shown or name, st, kind)
    return st


def refuse(name, st, kind):
    if stat.S_IFMT(st.st_mode) != kind:
        what = "a directory" if kind == stat.S_IFDIR else "a regular file"
        raise Failure("refusing %s: it is not %s" % (name, what))
    if st.st_uid != os.geteuid():
        raise Failure("refusing %s: it is owned by uid %d, not by this user "
                      "(uid %d)" % (name, st.st_uid, os.geteuid()))
    if kind == stat.S_IFREG and st.st_nlink != 1:
        raise Failure("refusing %s: it has %d links" % (name, st.st_nlink))


def open_entry(dirfd, name, flags=os.O_RDONLY):
    """A descriptor of the file name in dirfd, checked, or None when there
    is none."""
    try:
        fd = os.open(name, flags | os.O_NONBLOCK | NOFOLLOW, dir_fd=dirfd)
    except FileNotFoundError:
        return None
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise Failure("refusing %s: it is not a regular file" % name)
        fail("cannot open %s" % name, err)
    return checked(fd, name, stat.S_IFREG)


def checked(fd, name, kind):
    """fd, once what it opened is of kind and the writer's own; closed
    otherwise."""
    try:
        refuse(name, os.fstat(fd), kind)
    except Failure:
        os.close(fd)
        raise
    return fd


def read_entry(dirfd, name):
    """The bytes of the file name in dirfd, or None when there is none."""
    fd = open_entry(dirfd, name)
    if fd is None:
        return None
    with open(fd, "rb") as f:
        try:
            return f.read()
        except OSError as err:
            fail("cannot read %s" % name, err)


def create(dirfd, name, data):
    """Writes data to the new file name in dirfd, which must not exist
    (FileExistsError), and syncs it; a failed write removes it."""
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW,
                 0o644, dir_fd=dirfd)
    try:
        with open(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
    except OSError:
        try:
            os.unlink(name, dir_fd=dirfd)
        except OSError:
            pass
        raise


def replace(dirfd, name, data):
    """Puts data at name in dirfd through a synced temporary file and a
    rename, then syncs the directory, so that the new name is on disk
    before anything written after it."""
    while True:
        temp = ".%s.%s" % (name, secrets.token_hex(6))
        try:
            create(dirfd, temp, data)
            break
        except FileExistsError:
            continue
    try:
        os.rename(temp, name, src_dir_fd=dirfd, dst_dir_fd=dirfd)
    except OSError:
        try:
            os.unlink(temp, dir_fd=dirfd)
        except OSError:
            pass
        raise
    os.fsync(dirfd)


def append(dirfd, name, data, size):
    """Appends data to the file name in dirfd, which is size bytes long, in
    place, and syncs it, so that its inode stays and a reader that follows
    it sees the new lines. A write that fails is cut back to size, and the
    next write settles one whose cut fails too."""
    fd = open_entry(dirfd, name, os.O_WRONLY | os.O_APPEND)
    if fd is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        except OSError:
            try:
                os.ftruncate(fd, size)
            except OSError:
                pass
            raise
    finally:
        os.close(fd)


def cut(dirfd, name, size):
    """Cuts the file name in dirfd back to size bytes and syncs it."""
    fd = open_entry(dirfd, name, os.O_WRONLY)
    try:
        os.ftruncate(fd, size)
        os.fsync(fd)
    finally:
        os.close(fd)


def move_aside(dirfd, name, when):
    """Renames name to a name of its own that nothing had, name.<seconds
    since 1970>.old, or -1, -2, ... before .old, and returns that name.
    A rename is one step: a crash leaves the file at one name or the
    other, never at both."""
    n = 0
    while True:
        aside = "%s.%d%s.old" % (name, epoch(when), "-%d" % n if n else "")
        n += 1
        try:
            os.stat(aside, dir_fd=dirfd, follow_symlinks=False)
            continue
        except FileNotFoundError:
            pass
        except OSError as err:
            fail("cannot check %s" % aside, err)
        try:
            os.rename(name, aside, src_dir_fd=dirfd, dst_dir_fd=dirfd)
            os.fsync(dirfd)
            return aside
        except OSError as err:
            fail("cannot keep %s as %s" % (name, aside), err)


def host_dir(dirfd, host, make):
    """An open descriptor of the host's directory, made if make is set, or
    None when there is none."""
    if make:
        try:
            os.mkdir(host, 0o755, dir_fd=dirfd)
        except FileExistsError:
            pass
    try:
        fd = os.open(host, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW,
                     dir_fd=dirfd)
    except FileNotFoundError:
        if make:
            raise
        return None
    return checked(fd, host, stat.S_IFDIR)


def check_host(dirfd, host):
    """Stops unless the host's directory and its file are the writer's own
    or absent. An OSError is the host's alone: its name cannot name a
    file here."""
    try:
        st = os.stat(host, dir_fd=dirfd, follow_symlinks=False)
    except FileNotFoundError:
        return
    refuse(host, st, stat.S_IFDIR)
    fd = host_dir(dirfd, host, False)
    try:
        check_entry(fd, FILE, shown="%s/%s" % (host, FILE))
    finally:
        os.close(fd)


def put_file(dirfd, host, data):
    try:
        fd = host_dir(dirfd, host, True)
        try:
            replace(fd, FILE, data)
        finally:
            os.close(fd)
    except OSError as err:
        fail("cannot write %s/%s" % (host, FILE), err)


def drop_file(dirfd, host):
    try:
        fd = host_dir(dirfd, host, False)
        if fd is None:
            return
        try:
            os.unlink(FILE, dir_fd=fd)
        except FileNotFoundError:
            pass
        finally:
            os.close(fd)
        try:
            os.rmdir(host, dir_fd=dirfd)
        except OSError:
            pass  # Something else is kept there.
    except OSError as err:
        fail("cannot remove %s/%s" % (host, FILE), err)


def lock(dirfd, path):
    deadline = time.monotonic() + LOCK_WAIT
    while True:
        try:
            fcntl.flock(dirfd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise Failure("cannot lock %s: another write has held it for "
                              "%d s" % (path, LOCK_WAIT))
            time.sleep(0.1)
        except OSError as err:
            fail("cannot lock %s" % path, err)


def open_dir(path, make):
    """A descriptor of the collection directory path, made first if make
    is set, or None when there is none. Its last component must not be a
    symbolic link, which whoever can write the directory above could turn
    elsewhere."""
    name = path.rstrip("/") or "/"
    try:
        if stat.S_ISLNK(os.lstat(name).st_mode):
            raise Failure("refusing %s: it is a symbolic link; give the "
                          "directory it points to, %s, as mymac_collect_dir"
                          % (path, os.path.realpath(name)))
    except FileNotFoundError:
        pass
    except OSError as err:
        fail("cannot check %s" % path, err)
    if make:
        try:
            os.makedirs(name, 0o755, exist_ok=True)
        except OSError as err:
            fail("cannot make %s" % path, err)
    try:
        return os.open(name, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW)
    except FileNotFoundError:
        if make:
            raise
        return None
    except OSError as err:
        fail("cannot open %s" % path, err)
