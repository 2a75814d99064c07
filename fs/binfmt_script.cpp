// Interpreter scripts: a file whose first line starts with "#!" names the
// program that runs it.  The argument list becomes the interpreter, its
// optional argument, the script's path and the exec's arguments after
// the first.
#include <zuvex/binfmts.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>

namespace {

constexpr unsigned MAX_SCRIPT_DEPTH = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

int script_load_binary(binprm* bprm, entry_regs* regs)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->recursion_depth > MAX_SCRIPT_DEPTH)
		return -ENOEXEC;
	bprm->recursion_depth++;
	exec_file_release(bprm->file_ptr);
	bprm->file_ptr = nullptr;

	bprm->buf[BINPRM_BUF_SIZE - 1] = '\0';
	char* cp = strchr(bprm->buf, '\n');
	if (!cp)
		cp = bprm->buf + BINPRM_BUF_SIZE - 1;
	*cp = '\0';
	while (cp > bprm->buf) {
		cp--;
		if (is_blank(*cp))
			*cp = '\0';
		else
			break;
	}
	for (cp = bprm->buf + 2; is_blank(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;   // no interpreter name
	char* i_name = cp;
	const char* i_arg = nullptr;
	for (; *cp && !is_blank(*cp); cp++)
		;
	while (is_blank(*cp))
		*cp++ = '\0';
	if (*cp)
		i_arg = cp;

	// The interpreter's name lives as long as the exec: in the header
	// buffer's tail is not safe (the next format reads over it).
	static_assert(BINPRM_BUF_SIZE == 128);
	char interp[BINPRM_BUF_SIZE];
	strlcpy(interp, i_name, sizeof(interp));

	// Strings go downwards: the script path, the argument, the name.
	int err = remove_arg_zero(bprm);
	if (err)
		return err;
	err = copy_strings_kernel(1, &bprm->interp, bprm);
	if (err < 0)
		return err;
	bprm->argc++;
	if (i_arg) {
		err = copy_strings_kernel(1, &i_arg, bprm);
		if (err < 0)
			return err;
		bprm->argc++;
	}
	const char* name_ptr = interp;
	err = copy_strings_kernel(1, &name_ptr, bprm);
	if (err)
		return err;
	bprm->argc++;

	bprm->interp = interp;
	file* f = open_exec(interp);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	bprm->file_ptr = f;
	err = prepare_binprm(bprm);
	if (err < 0)
		return err;
	return search_binary_handler(bprm, regs);
}

namespace {

binfmt script_format = { {}, nullptr, script_load_binary, nullptr, nullptr, 0 };

int script_format_init()
{
	return register_binfmt(&script_format);
}

} // namespace

core_initcall(script_format_init);
