// The RPC server driven from the host (tests/host/rpc-svc-test): a test service
// on a private program number, listening on UDP and TCP port 30001 with
// two threads, answers the host's client over the tap (the guest is
// 10.0.3.2, the host 10.0.3.1).  The host checks every reply byte by
// byte; this side checks what only the guest sees (release hooks,
// statistics through /proc/net/rpc/svctest, slab counts) when the host
// calls FINISH.  With the busybox initrd the suite also starts the shell
// agent (tests/user/rpc/agent.sh) that answers the address-map cache.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/cache.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/completion.h>
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/ktest.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <asm/timer.h>
#include "ktest_threads.h"
#include "slab_baseline.h"
#include "sunrpc_test.h"

namespace {

constexpr u32 SVCTEST_PROG = 0x20005a5e, SVCAUTH_PROG = 0x20005a5f;
constexpr u16 SVCTEST_PORT = 30001;
constexpr u32 HOST_ADDR = 0x0a000301;   // 10.0.3.1
constexpr u16 PMAP_PORT = 111;
constexpr unsigned SVCTEST_BUFSIZE = 32768;
constexpr u32 ECHO_MAX = 1024, LARGE_MAX = 3 * 4096, STATS_MAX = 1024;
// How long the host has for its whole run.
constexpr long HOST_RUN_LIMIT = 540 * HZ;

enum : u32 {
	PROC_NULL = 0, PROC_ECHO = 1, PROC_DROP = 2, PROC_FAILENC = 3, PROC_NOENC = 4, PROC_LARGE = 5, PROC_STATS = 6,
	PROC_FINISH = 7, PROC_SETTHREADS = 8, PROC_CONTENT = 9, PROC_BASELINE = 10, NPROCS = 11,
};
enum : u32 { AUTHPROC_NULL = 0, AUTHPROC_WHOAMI = 1, NAUTHPROCS = 2 };

struct echo_args {
	u32 len;
	u8 data[ECHO_MAX];
};
struct word_args {
	u32 value;
	u32 value2;
};
struct text_res {
	u32 len;
	char text[STATS_MAX];
};

unsigned drop_releases, noenc_releases;
u32 finish_expected_badfmt, finish_expected_drops;
// Taken when the host has warmed every path once (BASELINE), checked
// after FINISH: a second round of the same calls must leave nothing.
slab_baseline warm;
bool warm_taken;
completion finished;
// Threads that ran and that ended (the host may stop some on the way).
unsigned threads_started, threads_exited;
svc_server* running;


u32 proc_success(svc_rqst*, void*, void*) { return htonl(RPC_SUCCESS); }
u32 proc_drop(svc_rqst*, void*, void*) { return htonl(rpc_drop_reply); }
int enc_void(svc_rqst* r, xdr_word* p, void*) { return svc_ressize_check(r, p); }
int enc_fail(svc_rqst*, xdr_word*, void*) { return 0; }
void release_drop(svc_rqst*, xdr_word*, void*) { drop_releases++; }
void release_noenc(svc_rqst*, xdr_word*, void*) { noenc_releases++; }

int dec_word(svc_rqst* r, xdr_word* p, void* a)
{
	if (!svc_argsize_check(r, p + 1))
		return 0;
	static_cast<word_args*>(a)->value = ntohl(*p);
	return 1;
}

int dec_two_words(svc_rqst* r, xdr_word* p, void* a)
{
	if (!svc_argsize_check(r, p + 2))
		return 0;
	static_cast<word_args*>(a)->value = ntohl(p[0]);
	static_cast<word_args*>(a)->value2 = ntohl(p[1]);
	return 1;
}

int dec_echo(svc_rqst* r, xdr_word* p, void* a)
{
	auto* args = static_cast<echo_args*>(a);
	if (!svc_argsize_check(r, p + 1))
		return 0;
	u32 n = ntohl(*p++);
	if (n > ECHO_MAX || !svc_argsize_check(r, p + xdr_quadlen(n)))
		return 0;
	args->len = n;
	memcpy(args->data, p, n);
	return 1;
}

u32 proc_echo(svc_rqst*, void* a, void* res)
{
	memcpy(res, a, sizeof(echo_args));
	return htonl(RPC_SUCCESS);
}

int enc_echo(svc_rqst* r, xdr_word* p, void* res)
{
	auto* e = static_cast<echo_args*>(res);
	p = xdr_encode_opaque(p, e->data, e->len);
	return svc_ressize_check(r, p);
}

// The large reply: a length word in the head, the bytes in reply pages.
u32 proc_large(svc_rqst* r, void* a, void*)
{
	u32 n = static_cast<word_args*>(a)->value;
	return n % 4 == 0 && n <= LARGE_MAX && n <= svc_max_payload(r) ? htonl(RPC_SUCCESS) : htonl(RPC_GARBAGE_ARGS);
}

int enc_large(svc_rqst* r, xdr_word* p, void* unused)
{
	(void)unused;
	// The procedure checked the size; the argument structure still holds it.
	u32 n = static_cast<word_args*>(r->argp)->value;
	*p++ = htonl(n);
	if (!svc_ressize_check(r, p))
		return 0;
	for (u32 i = 0; i < n; i++) {
		u8* pg = static_cast<u8*>(page_address(r->res.pages[i / 4096]));
		pg[i % 4096] = static_cast<u8>(i * 7 + 13);
	}
	r->res.page_base = 0;
	r->res.page_len = n;
	r->res.buflen += n;
	return 1;
}

// A /proc file as a reader sees it.
int read_file(const char* name, char* buf, u32 size)
{
	file* f = filp_open(name, O_RDONLY, 0);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	loff_t pos = 0;
	ssize_t n;
	{
		addr_limit_guard g(KERNEL_DS);
		n = f->f_op->read(f, ktest_kbuf(buf), size - 1, &pos);
	}
	(void)filp_close(f, nullptr);
	if (n < 0)
		return static_cast<int>(n);
	buf[n] = 0;
	return static_cast<int>(n);
}

int read_stats(char* buf, u32 size) { return read_file("/proc/net/rpc/svctest", buf, size); }

u32 proc_text(void* res, const char* name)
{
	auto* t = static_cast<text_res*>(res);
	int n = read_file(name, t->text, sizeof(t->text));
	if (n < 0)
		return htonl(RPC_SYSTEM_ERR);
	t->len = static_cast<u32>(n);
	return htonl(RPC_SUCCESS);
}
u32 proc_stats(svc_rqst*, void*, void* res) { return proc_text(res, "/proc/net/rpc/svctest"); }
u32 proc_content(svc_rqst*, void*, void* res) { return proc_text(res, "/proc/net/rpc/auth.unix.ip/content"); }

int enc_text(svc_rqst* r, xdr_word* p, void* res)
{
	auto* t = static_cast<text_res*>(res);
	p = xdr_encode_opaque(p, t->text, t->len);
	return svc_ressize_check(r, p);
}

u32 proc_finish(svc_rqst*, void* a, void*)
{
	finish_expected_badfmt = static_cast<word_args*>(a)->value;
	finish_expected_drops = static_cast<word_args*>(a)->value2;
	complete(&finished);
	return htonl(RPC_SUCCESS);
}

u32 proc_setthreads(svc_rqst* r, void* a, void*)
{
	int err = svc_set_num_threads(r->server, nullptr, static_cast<int>(static_cast<word_args*>(a)->value));
	return err ? htonl(RPC_SYSTEM_ERR) : htonl(RPC_SUCCESS);
}

u32 proc_baseline(svc_rqst*, void*, void*)
{
	warm.take();
	warm_taken = true;
	return htonl(RPC_SUCCESS);
}

u32 proc_whoami(svc_rqst* r, void*, void* res)
{
	auto* t = static_cast<text_res*>(res);
	const char* name = r->client ? r->client->name : "-";
	t->len = static_cast<u32>(strlcpy(t->text, name, sizeof(t->text)));
	return htonl(RPC_SUCCESS);
}

constexpr unsigned ARGSZ = sizeof(echo_args), RESSZ = sizeof(text_res);
static_assert(ARGSZ >= sizeof(word_args) && RESSZ >= sizeof(echo_args) - 4);

svc_procedure_entry svctest_procs[NPROCS] = {
	{ proc_success, nullptr, enc_void, nullptr, 0, 0, 0, 0, 1 },
	{ proc_echo, dec_echo, enc_echo, nullptr, sizeof(echo_args), sizeof(echo_args), 0, 0, 0 },
	{ proc_drop, nullptr, enc_void, release_drop, 0, 0, 0, 0, 0 },
	{ proc_success, nullptr, enc_fail, nullptr, 0, 0, 0, 0, 0 },
	{ proc_success, nullptr, nullptr, release_noenc, 0, 0, 0, 0, 0 },
	{ proc_large, dec_word, enc_large, nullptr, sizeof(word_args), 0, 0, 0, 0 },
	{ proc_stats, nullptr, enc_text, nullptr, 0, sizeof(text_res), 0, 0, 0 },
	{ proc_finish, dec_two_words, enc_void, nullptr, sizeof(word_args), 0, 0, 0, 0 },
	{ proc_setthreads, dec_word, enc_void, nullptr, sizeof(word_args), 0, 0, 0, 0 },
	{ proc_content, nullptr, enc_text, nullptr, 0, sizeof(text_res), 0, 0, 0 },
	{ proc_baseline, nullptr, enc_void, nullptr, 0, 0, 0, 0, 0 },
};
svc_procedure_entry svctest_v3_procs[1] = { { proc_success, nullptr, enc_void, nullptr, 0, 0, 0, 0, 0 } };
// Hidden versions unless the boot runs the guest's portmapper.
svc_version svctest_v1 = { 1, NPROCS, svctest_procs, sizeof(echo_args) > sizeof(text_res) ? sizeof(echo_args) :
	sizeof(text_res), 1, nullptr };
svc_version svctest_v3 = { 3, 1, svctest_v3_procs, 0, 1, nullptr };
svc_version* svctest_versions[] = { nullptr, &svctest_v1, nullptr, &svctest_v3 };

svc_procedure_entry svcauth_procs[NAUTHPROCS] = {
	{ proc_success, nullptr, enc_void, nullptr, 0, 0, 0, 0, 0 },
	{ proc_whoami, nullptr, enc_text, nullptr, 0, sizeof(text_res), 0, 0, 0 },
};
svc_version svcauth_v1 = { 1, NAUTHPROCS, svcauth_procs, sizeof(text_res), 1, nullptr };
svc_version* svcauth_versions[] = { nullptr, &svcauth_v1 };

extern svc_program svctest_program, svcauth_program;
svc_stat svctest_stats = { &svctest_program, 0, 0, 0, 0, 0, 0, 0, 0 };
svc_stat svcauth_stats = { &svcauth_program, 0, 0, 0, 0, 0, 0, 0, 0 };

// The first program serves whoever calls; the second asks the address map.
int auth_any(svc_rqst*) { return SVC_OK; }
int auth_by_address(svc_rqst* r) { return svc_set_client(r); }

svc_program svcauth_program = { nullptr, SVCAUTH_PROG, 0, 0, 2, svcauth_versions, "svcauth", "nfsd", &svcauth_stats,
	auth_by_address };
svc_program svctest_program = { &svcauth_program, SVCTEST_PROG, 0, 0, 4, svctest_versions, "svctest", "nfsd",
	&svctest_stats, auth_any };

int stats_show(seq_stream* m, void*)
{
	svc_seq_show(m, &svctest_stats);
	return 0;
}
int stats_open(inode*, file* f) { return single_open(f, stats_show, nullptr); }
constexpr file_ops make_stats_fops()
{
	file_ops o = {};
	o.open = stats_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}
const file_ops stats_fops = make_stats_fops();

int svctest_thread(void* data)
{
	auto* rqstp = static_cast<svc_rqst*>(data);
	threads_started++;
	(void)allow_signal(SIGINT);
	for (;;) {
		int err = svc_recv(rqstp, 60 * HZ);
		if (err == -EAGAIN)
			continue;
		if (err < 0)
			break;
		(void)svc_process(rqstp);
	}
	flush_signals(current);
	svc_exit_thread(rqstp);
	threads_exited++;
	return 0;
}

bool on_the_tap()
{
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(&init_net, "eth0");
	in_device* idev = dev ? __in_dev_get(dev) : nullptr;
	return idev && idev->ifa_list && idev->ifa_list->ifa_local == htonl(0x0a000302);
}

// The agent of the address-map cache: busybox's shell on the initrd,
// reading the upcall line from "channel" and writing the answer back.
char agent_script[] = "/tmp/agent.sh";
constexpr char agent_text[] =
	"exec >/dev/console 2>&1\n"
	"C=/proc/net/rpc/auth.unix.ip\n"
	"exec 3<$C/channel\n"
	">/tmp/agent.ready\n"
	"n=0\n"
	"while [ $n -lt 1200 ]; do\n"
	"  if read -r cls addr <&3; then\n"
	"    echo \"agent: channel: $cls $addr\"\n"
	"    echo \"$cls $addr 2147483647 dom1\" >$C/channel\n"
	"    echo \"agent: answered $?\"\n"
	"    /bin/busybox sed 's/^/agent: content: /' $C/content\n"
	"    >/tmp/agent.done\n"
	"    exit 0\n"
	"  fi\n"
	"  /bin/busybox usleep 100000\n"
	"  n=$((n+1))\n"
	"done\n"
	"echo 'agent: no upcall'\n";

bool start_agent(ktest_ctx* t)
{
	// The channel is open once the agent made its mark.
	return sunrpc_test::start_shell_script(t, agent_script, agent_text, sizeof(agent_text) - 1) &&
	       sunrpc_test::wait_for_file("/tmp/agent.ready", 600);
}

// "svctest_portmap": the guest's own portmapper (tests/user/libc/l_portmap.c
// on the initrd) runs, the service's versions are registered with it (the
// host lists them with rpcinfo -p), and destroying the service takes them
// out again.  The boot also measures NULL calls to the portmapper and, when
// it answers, to the host's rpcbind.
bool portmap_boot;
int __init portmap_setup(char*)
{
	portmap_boot = true;
	return 1;
}
__setup("svctest_portmap", portmap_setup);

char portmap_path[] = "/bin/l_portmap";

sockaddr_in portmap_at(u32 addr)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(addr);
	sin.sin_port = htons(PMAP_PORT);
	return sin;
}

bool start_portmap(ktest_ctx* t)
{
	KT_EXPECT(t, sunrpc_test::loopback_up());
	char* argv[] = { portmap_path, nullptr };
	char* envp[] = { const_cast<char*>("HOME=/"), nullptr };
	KT_EXPECT_EQ(t, call_usermodehelper(portmap_path, argv, envp, UMH_WAIT_EXEC), 0);
	sockaddr_in sin = portmap_at(INADDR_LOOPBACK);
	for (int i = 0; i < 300; i++) {
		if (rpcb_getport_sync(&sin, RPCBIND_PROGRAM, 2, IPPROTO_UDP) == PMAP_PORT)
			return true;
		msleep(100);
	}
	return false;
}

rpc_procedure_entry no_procs[1] = {};
const rpc_version_entry pmap_version2 = { 2, 1, no_procs };
const rpc_version_entry* const pmap_versions[] = { nullptr, nullptr, &pmap_version2 };
rpc_program_stats pmap_stats;
const rpc_program_entry pmap_program = { "portmap", RPCBIND_PROGRAM, 3, pmap_versions, &pmap_stats, nullptr };

// 1000 synchronous NULL calls on one client; guest instructions per call
// (the time-stamp counter counts them under -icount shift=0).  Printed,
// never checked.
void bench_null_calls(ktest_ctx* t, const char* peer, u32 addr, int protocol)
{
	sockaddr_in sin = portmap_at(addr);
	rpc_client_args args = {};
	args.protocol = protocol;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.program = &pmap_program;
	args.version = 2;
	args.authflavor = RPC_AUTH_UNIX;
	rpc_client* clnt = rpc_create(&args);
	if (IS_ERR(clnt)) {
		printk("svctest bench: no NULL calls to %s (%ld)\n", peer, PTR_ERR(clnt));
		return;
	}
	rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
	for (int i = 0; i < 10; i++)
		KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), 0);
	constexpr unsigned calls = 1000;
	unsigned failed = 0;
	u64 start = native_read_tsc();
	for (unsigned i = 0; i < calls; i++)
		failed += rpc_call_sync(clnt, &msg, 0) != 0;
	u64 per = (native_read_tsc() - start) / calls;
	KT_EXPECT_EQ(t, failed, 0u);
	printk("svctest bench: NULL over %s to %s: %llu guest instructions per call\n",
		protocol == IPPROTO_UDP ? "udp" : "tcp", peer, static_cast<unsigned long long>(per));
	rpc_shutdown_client(clnt);
}

// Debian's rpcinfo in the guest lists the guest's portmapper (its lines
// go to the console as "guest rpcinfo: ..."; the host's test matches them).
constexpr char rpcinfo_text[] =
	"exec >/dev/console 2>&1\n"
	"/usr/bin/rpcinfo -p 127.0.0.1 | /bin/sed 's/^/guest rpcinfo: /'\n"
	">/tmp/rpcinfo.done\n";

void guest_rpcinfo(ktest_ctx* t)
{
	static char script[] = "/tmp/rpcinfo.sh";
	(void)sys_unlink(ktest_kbuf("/tmp/rpcinfo.done"));
	if (sunrpc_test::start_shell_script(t, script, rpcinfo_text, sizeof(rpcinfo_text) - 1))
		KT_EXPECT(t, sunrpc_test::wait_for_file("/tmp/rpcinfo.done", 600));
}

// The registrations of both versions over both transports, as the guest's
// portmapper answers them (port 0 once gone).
void expect_registered(ktest_ctx* t, bool registered)
{
	sockaddr_in sin = portmap_at(INADDR_LOOPBACK);
	static constexpr int protos[] = { IPPROTO_UDP, IPPROTO_TCP };
	static constexpr u32 versions[] = { 1, 3 };
	for (int proto : protos)
		for (u32 vers : versions) {
			int port = rpcb_getport_sync(&sin, SVCTEST_PROG, vers, proto);
			if (registered)
				KT_EXPECT_EQ(t, port, SVCTEST_PORT);
			else
				KT_EXPECT(t, port <= 0);
		}
	// The address-map program's version stays hidden.
	KT_EXPECT(t, rpcb_getport_sync(&sin, SVCAUTH_PROG, 1, IPPROTO_UDP) <= 0);
}

// /proc for the service's own reads and the agent: mounted on the root
// when the boot has none.
struct proc_on_root {
	bool mounted = false;
	proc_on_root()
	{
		if (sys_access(ktest_kbuf("/proc/net/rpc"), 0) == 0)
			return;
		(void)sys_mkdir(ktest_kbuf("/proc"), 0555);
		mounted = sys_mount(ktest_kbuf("proc"), ktest_kbuf("/proc"), ktest_kbuf("proc"), 0, nullptr) == 0;
	}
	~proc_on_root()
	{
		if (mounted)
			(void)sys_umount(ktest_kbuf("/proc"));
	}
};

void serve_the_host(ktest_ctx* t)
{
	proc_on_root proc;
	KT_ASSERT(t, sys_access(ktest_kbuf("/proc/net/rpc/auth.unix.ip/content"), 0) == 0);
	init_completion(&finished);
	svc_server* serv = svc_create_pooled(&svctest_program, SVCTEST_BUFSIZE, AF_INET, nullptr, svctest_thread, nullptr);
	KT_ASSERT(t, serv);
	running = serv;
	proc_dir_entry* pde = svc_proc_register(&svctest_stats, &stats_fops);
	KT_EXPECT(t, pde);
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 2), 0);
	bool agent = !portmap_boot && sys_access(ktest_kbuf("/bin/sh"), 0) == 0;
	if (agent)
		KT_EXPECT(t, start_agent(t));
	int xprt_flags = SVC_SOCK_ANONYMOUS;
	if (portmap_boot) {
		KT_ASSERT(t, start_portmap(t));
		static constexpr int protos[] = { IPPROTO_UDP, IPPROTO_TCP };
		for (int proto : protos) {
			bench_null_calls(t, "the guest's portmapper", INADDR_LOOPBACK, proto);
			bench_null_calls(t, "the host's rpcbind", HOST_ADDR, proto);
		}
		svctest_v1.hidden = svctest_v3.hidden = 0;
		xprt_flags = SVC_SOCK_DEFAULTS;
	}
	// Listening only now: the host's first answered NULL finds the agent ready.
	KT_EXPECT_EQ(t, svc_create_xprt(serv, "udp", SVCTEST_PORT, xprt_flags), SVCTEST_PORT);
	KT_EXPECT_EQ(t, svc_create_xprt(serv, "tcp", SVCTEST_PORT, xprt_flags), SVCTEST_PORT);
	if (portmap_boot) {
		expect_registered(t, true);
		guest_rpcinfo(t);
	}
	printk("svctest: ready on port %u\n", SVCTEST_PORT);
	bool done = wait_for_completion_timeout(&finished, HOST_RUN_LIMIT) > 0;
	KT_EXPECT(t, done);
	for (int i = 0; agent && i < 600 && sys_access(ktest_kbuf("/tmp/agent.done"), 0) != 0; i++)
		msleep(100);
	KT_EXPECT_EQ(t, drop_releases, finish_expected_drops);
	KT_EXPECT_EQ(t, noenc_releases, finish_expected_drops);
	char buf[512];
	KT_EXPECT(t, read_stats(buf, sizeof(buf)) > 0);
	unsigned ok = 0, bad = 0, badfmt = 0, badauth = 0, badclnt = 0;
	const char* rpc = strstr(buf, "\nrpc ");
	KT_ASSERT(t, rpc);
	KT_EXPECT_EQ(t, sscanf(rpc + 1, "rpc %u %u %u %u %u", &ok, &bad, &badfmt, &badauth, &badclnt), 5);
	KT_EXPECT_EQ(t, badfmt, finish_expected_badfmt);
	KT_EXPECT_EQ(t, bad, badfmt + badauth + badclnt);
	printk("svctest: %s", buf);
	KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
	KT_EXPECT(t, ktest_wait_until([] { return threads_exited == threads_started; }, 20000));
	svc_proc_unregister("svctest");
	svc_destroy(serv);
	running = nullptr;
	if (portmap_boot) {
		expect_registered(t, false);
		svctest_v1.hidden = svctest_v3.hidden = 1;
	}
	svcauth_unix_purge();
	svcauth_unix_gid_purge();
	KT_EXPECT(t, warm_taken);
	if (warm_taken)
		warm.check(t);
}

} // namespace

KTEST_SUITE_ENABLED(sunrpc_svc_host, on_the_tap, KTEST_CASE(serve_the_host));
