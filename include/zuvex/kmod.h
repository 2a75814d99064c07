// User-mode helpers: running a user program from the kernel, and module
// requests through the module-loader program.
#pragma once
#include <zuvex/workqueue.h>

struct cred;
struct file;
struct completion;

constexpr int UMH_NO_WAIT = -1, UMH_WAIT_EXEC = 0, UMH_WAIT_PROC = 1;

struct usermodehelper_request {
	work w;
	completion* complete;
	cred* new_cred;
	const char* path;
	char** argv;
	char** envp;
	int wait;
	int retval;
	file* stdin_file;
	void (*cleanup)(char** argv, char** envp);
};

usermodehelper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, unsigned gfp);
void call_usermodehelper_setcleanup(usermodehelper_request* r, void (*cleanup)(char**, char**));
[[nodiscard]] int call_usermodehelper_stdinpipe(usermodehelper_request* r, file** out);
int call_usermodehelper_exec(usermodehelper_request* r, int wait);
void call_usermodehelper_freeinfo(usermodehelper_request* r);
int call_usermodehelper_pipe(const char* path, char** argv, char** envp, file** out);
// Setup and exec in one; -ENOMEM when the request cannot be made.
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int request_module(const char* name);
// Whether text a caller supplied (a filesystem or scheduler name) may be
// part of a module request: 1 to 59 letters, digits, '_' or '-', not
// beginning with '-'.  Nothing else (paths, options, blanks) reaches the
// helper's argument list.
[[nodiscard]] bool module_request_name_ok(const char* name, size_t len);
extern char modprobe_path[256];
