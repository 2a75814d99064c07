// build.local_decls_refuses_copied_prototypes: check-local-decls must
// refuse exactly the lines marked "refused" (and no other); the file is
// never compiled.
#include <zuvex/fs.h>

namespace {
int own_helper(int);        // defined below: a forward declaration, fine
}

int vfs_fsync_copy(file* f, int datasync);           // refused: another file's function
extern "C" void entry_from_assembly();               // refused: one the assembly defines
extern unsigned long copied_counter;                 // refused: another file's object

int use(file* f)
{
	extern int declared_in_a_body(int);              // refused: a prototype inside a body
	return own_helper(vfs_fsync_copy(f, 0)) + declared_in_a_body(1) + int(copied_counter);
}

namespace {
int own_helper(int x) { return x; }
}
