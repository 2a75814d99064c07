// The boot-option front end: early dispatch, unknown words becoming the
// first program's arguments and environment, init= and rdinit=.
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/moduleparam.h>
#include <zuvex/start.h>

namespace {

int early_probe_calls;
char* early_probe_value;

int ktest_early_probe(char* val)
{
	early_probe_calls++;
	early_probe_value = val;
	return val && !strcmp(val, "bad") ? -EINVAL : 0;
}
early_param("ktest_early_probe", ktest_early_probe);

int late_probe_calls;
int ktest_late_probe(char* val)
{
	late_probe_calls++;
	return 1;
}
__setup("ktest_late_probe=", ktest_late_probe);

// Keeps the start-up vectors as they were around one test.
class saved_init_vectors {
public:
	saved_init_vectors()
	{
		memcpy(argv_, init_argv, sizeof(argv_));
		memcpy(envp_, init_envp, sizeof(envp_));
		init_ = init_program_path;
		rdinit_ = early_program_path;
		fmt_ = deferred_panic_format;
		arg_ = deferred_panic_arg;
		for (int i = 1; i < MAX_INIT_ARGS + 2; i++)
			init_argv[i] = nullptr;
		init_envp[0] = "HOME=/";
		init_envp[1] = "TERM=zuvex";
		for (int i = 2; i < MAX_INIT_ENVS + 2; i++)
			init_envp[i] = nullptr;
	}
	~saved_init_vectors()
	{
		memcpy(init_argv, argv_, sizeof(argv_));
		memcpy(init_envp, envp_, sizeof(envp_));
		init_program_path = init_;
		early_program_path = rdinit_;
		deferred_panic_format = fmt_;
		deferred_panic_arg = arg_;
	}
private:
	const char* argv_[MAX_INIT_ARGS + 2];
	const char* envp_[MAX_INIT_ENVS + 2];
	const char *init_, *rdinit_, *fmt_, *arg_;
};

// Feeds a command line through parse_args the way start_kernel does.
void feed(char* cmdline)
{
	(void)parse_args("ktest", cmdline, nullptr, 0, boot_option_unknown);
}

void test_early_dispatch(ktest_ctx* t)
{
	early_probe_calls = 0;
	char v1[] = "7";
	early_option_dispatch(const_cast<char*>("ktest_early_probe"), v1);
	KT_EXPECT_EQ(t, early_probe_calls, 1);
	KT_EXPECT(t, early_probe_value == v1);
	// Malformed: reported, and the scan goes on.
	char v2[] = "bad";
	early_option_dispatch(const_cast<char*>("ktest_early_probe"), v2);
	KT_EXPECT_EQ(t, early_probe_calls, 2);
	// A name that merely starts like the option is not it.
	early_option_dispatch(const_cast<char*>("ktest_early_probex"), v1);
	KT_EXPECT_EQ(t, early_probe_calls, 2);
}

void test_env_and_args(ktest_ctx* t)
{
	saved_init_vectors saved;
	char cmd[] = "single FOO=1 foo.bar=2 BAR=x FOO=3 emergency";
	feed(cmd);
	KT_EXPECT_STREQ(t, init_argv[0], "init");
	KT_EXPECT_STREQ(t, init_argv[1], "single");
	KT_EXPECT_STREQ(t, init_argv[2], "emergency");
	KT_EXPECT(t, init_argv[3] == nullptr);
	KT_EXPECT_STREQ(t, init_envp[2], "FOO=3");   // replaced in place
	KT_EXPECT_STREQ(t, init_envp[3], "BAR=x");
	KT_EXPECT(t, init_envp[4] == nullptr);       // the dotted word is not there
}

void test_init_drops_earlier_words(ktest_ctx* t)
{
	saved_init_vectors saved;
	char cmd[] = "a b init=/bin/prog c d";
	feed(cmd);
	KT_EXPECT_STREQ(t, init_program_path, "/bin/prog");
	KT_EXPECT_STREQ(t, init_argv[1], "c");
	KT_EXPECT_STREQ(t, init_argv[2], "d");
	KT_EXPECT(t, init_argv[3] == nullptr);

	char cmd2[] = "x rdinit=/sbin/early y";
	feed(cmd2);
	KT_EXPECT_STREQ(t, early_program_path, "/sbin/early");
	KT_EXPECT_STREQ(t, init_argv[1], "y");
}

void test_handled_words_stay_out(ktest_ctx* t)
{
	saved_init_vectors saved;
	late_probe_calls = 0;
	// An early option is handled already; a consumed option is gone; a
	// quoted value is put back together for the handler.
	char cmd[] = "ktest_early_probe=1 ktest_late_probe=\"a b\" quiet";
	feed(cmd);
	KT_EXPECT_EQ(t, late_probe_calls, 1);
	KT_EXPECT(t, init_argv[1] == nullptr);
	KT_EXPECT(t, init_envp[2] == nullptr);
}

void test_too_many_env_vars(ktest_ctx* t)
{
	saved_init_vectors saved;
	// Two entries are there already; 31 more fill the 33 slots.
	static char words[32][8];
	for (int i = 0; i < 32; i++) {
		snprintf(words[i], sizeof(words[i]), "V%d=1", i);
		char* eq = strchr(words[i], '=');
		*eq = 0;
		boot_option_unknown(words[i], eq + 1);
		if (i < 31)
			KT_EXPECT(t, deferred_panic_format == nullptr);
	}
	KT_EXPECT_STREQ(t, deferred_panic_format, "Too many boot env vars at `%s'");
	KT_EXPECT_STREQ(t, deferred_panic_arg, "V31=1");
	KT_EXPECT(t, init_envp[MAX_INIT_ENVS + 1] == nullptr);
}

void test_too_many_args(ktest_ctx* t)
{
	saved_init_vectors saved;
	static char words[33][8];
	for (int i = 0; i < 33; i++) {
		snprintf(words[i], sizeof(words[i]), "w%d", i);
		boot_option_unknown(words[i], nullptr);
	}
	// Slot 0 is the program: 32 words fit, the 33rd does not.
	KT_EXPECT_STREQ(t, init_argv[MAX_INIT_ARGS], "w31");
	KT_EXPECT_STREQ(t, deferred_panic_format, "Too many boot init vars at `%s'");
	KT_EXPECT_STREQ(t, deferred_panic_arg, "w32");
	KT_EXPECT(t, init_argv[MAX_INIT_ARGS + 1] == nullptr);
}

} // namespace

KTEST_SUITE(bootopt,
	KTEST_CASE(test_early_dispatch),
	KTEST_CASE(test_env_and_args),
	KTEST_CASE(test_init_drops_earlier_words),
	KTEST_CASE(test_handled_words_stay_out),
	KTEST_CASE(test_too_many_env_vars),
	KTEST_CASE(test_too_many_args));
