/* Writes its arguments, one per line, to the file named by $ARGS_OUT (a
 * helper for the script tests). */
#include "zrt.h"

int main(int argc, char** argv, char** envp)
{
	const char* out = z_getenv("ARGS_OUT");
	if (!out)
		return 2;
	long fd = z_open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 3;
	for (int i = 0; i < argc; i++) {
		z_write((int)fd, argv[i], z_strlen(argv[i]));
		z_write((int)fd, "\n", 1);
	}
	z_close((int)fd);
	return 0;
}
