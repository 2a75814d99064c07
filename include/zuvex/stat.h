// The mode word's file types and permission bits, and the longest path and
// name: what code that handles file modes needs without the VFS itself
// (the RAM-disk unpacker, for one).
#pragma once

constexpr unsigned S_IFMT = 0170000, S_IFSOCK = 0140000, S_IFLNK = 0120000, S_IFREG = 0100000,
	S_IFBLK = 0060000, S_IFDIR = 0040000, S_IFCHR = 0020000, S_IFIFO = 0010000;
constexpr unsigned S_ISUID = 04000, S_ISGID = 02000, S_ISVTX = 01000, S_IALLUGO = 07777, S_IRWXUGO = 0777,
	S_IXGRP = 010;
inline bool S_ISDIR(unsigned m) { return (m & S_IFMT) == S_IFDIR; }
inline bool S_ISREG(unsigned m) { return (m & S_IFMT) == S_IFREG; }
inline bool S_ISLNK(unsigned m) { return (m & S_IFMT) == S_IFLNK; }
inline bool S_ISBLK(unsigned m) { return (m & S_IFMT) == S_IFBLK; }
inline bool S_ISCHR(unsigned m) { return (m & S_IFMT) == S_IFCHR; }
inline bool S_ISFIFO(unsigned m) { return (m & S_IFMT) == S_IFIFO; }

constexpr unsigned PATH_MAX = 4096, NAME_MAX = 255;
