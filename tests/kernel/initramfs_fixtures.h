// Test archives for the initial RAM filesystem unpacker, generated at build
// time by tools/gen-initramfs: each either unpacks to the tree in its
// manifest or fails with its message.
#pragma once

struct initramfs_fixture {
	const char* name;
	const unsigned char* data;
	unsigned long size;
	const char* manifest;   // the tree, one line per path in byte order
	const char* message;    // the expected failure
};

extern const initramfs_fixture initramfs_fixtures[];
extern const unsigned initramfs_fixture_count;
