// The "nfs" filesystem type: mount options (text or the binary
// nfs_mount_data record), the MOUNT call for the root handle, superblocks
// shared between identical mounts of one server filesystem, and the
// superblock operations — statfs, remount, the option text of /proc/mounts
// and the statistics of /proc/self/mountstats.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/net/core.h>
#include <zuvex/parser.h>
#include <zuvex/printk.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/stats.h>

namespace {

// Turns mount data into a mounted superblock and reports on it afterwards. nfs_mount_get_super
// tells a binary record from option text; validate_binary, or validate_text with parse_devname and
// try_mount, fills one nfs_parsed_mount_data and a root file handle. From these an nfs_server is
// made, which sget either binds to a new superblock or leaves unused in favour of a matching one.
// Option text is driven by the nfs_rows table, whose rows pair a pattern with an action and its
// constants. Submounts enter through nfs_xdev_get_sb with a cloned server and share the match,
// bind and fill steps.
struct flavour_name {
	const char* name;
	u32 flavour;
	unsigned count;
};
// The last column goes to flavour_count: 0 for the null and sys entries, 1 for the others. A new
// flavour needs an entry here to be accepted and one in sec_shown to be shown by name.
constexpr flavour_name sec_names[] = {
	{ "none", RPC_AUTH_NULL, 0 }, { "null", RPC_AUTH_NULL, 0 }, { "sys", RPC_AUTH_UNIX, 0 },
	{ "krb5", 390003, 1 }, { "krb5i", 390004, 1 }, { "krb5p", 390005, 1 }, { "lkey", 390006, 1 },
	{ "lkeyi", 390007, 1 }, { "lkeyp", 390008, 1 }, { "spkm3", 390009, 1 }, { "spkm3i", 390010, 1 },
	{ "spkm3p", 390011, 1 },
};
struct shown_flavour {
	u32 flavour;
	const char* name;
};
constexpr shown_flavour sec_shown[] = {
	{ RPC_AUTH_NULL, "null" }, { RPC_AUTH_UNIX, "sys" }, { 390003, "krb5" }, { 390004, "krb5i" },
	{ 390005, "krb5p" }, { 390006, "lkey" }, { 390007, "lkeyi" }, { 390008, "lkeyp" }, { 390009, "spkm" },
	{ 390010, "spkmi" }, { 390011, "spkmp" },
};

// A flavour has one spelling here, so a mount made with sec=none is shown as null. A number
// outside the table gives "unknown".
const char* flavour_text(u32 flavour)
{
	for (const shown_flavour& s : sec_shown)
		if (s.flavour == flavour)
			return s.name;
	return "unknown";
}

// Reads a dotted IPv4 address. A refusal is not reported as an error but leaves sin zeroed and the
// length 0: validate_text then rejects such a server address, while try_mount takes a zero family
// in the mount address as the sign to use the server's.
void parse_ip_address(const char* text, size_t len, sockaddr_in* sin, size_t* addr_len)
{
	size_t colons = 0;
	for (size_t i = 0; i < len; i++)
		colons += text[i] == ':';
	*addr_len = 0;
	memset(sin, 0, sizeof(*sin));
	if (colons >= 2 || len > 16)
		return;
	nfs_trace(NFSDBG_MOUNT, "NFS: parsing IPv4 address %*s\n", static_cast<int>(len), text);
	u8 bytes[4];
	if (in4_pton(text, static_cast<int>(len), bytes, -1, nullptr) != 1)
		return;
	sin->sin_family = AF_INET;
	memcpy(&sin->sin_addr.s_addr, bytes, 4);
	*addr_len = sizeof(*sin);
}

bool valid_server_address(const sockaddr_in* sin)
{
	return sin->sin_family == AF_INET && sin->sin_addr.s_addr != 0;
}

// Parses one numeric argument; false counts an error.
bool option_number(const substring* arg, const char* p, int lo, int hi, int* out)
{
	int v;
	// Both limits are allowed values. The output is written only after this test, so a refused
	// number leaves the earlier value in place.
	if (match_int(arg, &v) || v < lo || v > hi) {
		nfs_trace(NFSDBG_MOUNT, "NFS:   bad value specified for %s option\n", p);
		return false;
	}
	*out = v;
	return true;
}

// The copy is made before the old string is freed: without memory the field keeps its value, and a
// repeated option replaces the earlier string without leaking it.
bool replace_string(char** field, const substring* arg)
{
	char* s = match_strdup(arg);
	if (!s)
		return false;
	kfree(*field);
	*field = s;
	return true;
}

} // namespace

namespace {

// What the option actions work on.
struct nfs_parse {
	nfs_parsed_mount_data* mnt;
	bool sloppy;
	void seen(const option_word& w) { nfs_trace(NFSDBG_MOUNT, "NFS:   parsing nfs mount option '%s'\n", w.text); }
};

// A row's constant: the mount flags a switch sets and clears (and the
// transport it picks), or the field, range and name of a number.
struct nfs_opt_arg {
	u32 set = 0, clear = 0;
	// -1 leaves the transport alone; nfs_flags stores values from 0 up.
	int protocol = -1;
	// A pointer to member lets nfs_int_field serve many options. Rows using that action must set
	// it, because the null default cannot be dereferenced.
	int nfs_parsed_mount_data::*field = nullptr;
	int lo = 0, hi = 0x7fffffff;
	const char* name = nullptr;
};
using nfs_row = option_row<nfs_parse, nfs_opt_arg>;

int nfs_ignored(nfs_parse&, option_word& w, const nfs_opt_arg&)
{
	nfs_trace(NFSDBG_MOUNT, "NFS:   ignoring mount option '%s'\n", w.text);
	return 0;
}

// Only noted here. nfs_mount_options_parse looks at it after the whole text, so it also excuses
// bad options that stand before it.
int nfs_sloppy(nfs_parse& c, option_word&, const nfs_opt_arg&)
{
	c.sloppy = true;
	return 0;
}

int nfs_flags(nfs_parse& c, option_word&, const nfs_opt_arg& a)
{
	// Bits outside the two masks are kept. Set is applied last, so a bit named in both would end
	// up on.
	c.mnt->flags = (c.mnt->flags & ~a.clear) | a.set;
	if (a.protocol >= 0)
		c.mnt->nfs_server.protocol = a.protocol;
	return 0;
}

// A number in the row's range: into its field, or through *out.
int nfs_number(option_word& w, const nfs_opt_arg& a, int* out)
{
	return option_number(&w.args[0], a.name, a.lo, a.hi, out) ? 0 : OPTION_BAD;
}

int nfs_int_field(nfs_parse& c, option_word& w, const nfs_opt_arg& a) { return nfs_number(w, a, &(c.mnt->*a.field)); }

// A number in the row's range, stored by Store where it is no plain int field.
template <void (*Store)(nfs_parsed_mount_data*, int)>
int nfs_number_into(nfs_parse& c, option_word& w, const nfs_opt_arg& a)
{
	// The value passes through a local so that Store sees only numbers in range. The narrowing to
	// u16 in store_port and store_mountport relies on the 65535 limit in their rows.
	int n;
	int r = nfs_number(w, a, &n);
	if (!r)
		Store(c.mnt, n);
	return r;
}

void store_port(nfs_parsed_mount_data* m, int n) { m->nfs_server.port = static_cast<u16>(n); }
void store_mountport(nfs_parsed_mount_data* m, int n) { m->mount_server.port = static_cast<u16>(n); }
void store_mountvers(nfs_parsed_mount_data* m, int n) { m->mount_server.version = static_cast<u32>(n); }
void store_bsize(nfs_parsed_mount_data* m, int n) { m->bsize = static_cast<unsigned>(n); }
// actimeo=5 makes all four times 5 and overwrites whatever an earlier option stored in them.
void store_actimeo(nfs_parsed_mount_data* m, int n) { m->acregmin = m->acregmax = m->acdirmin = m->acdirmax = n; }

// The rows set no narrow range, so a value such as 4 passes nfs_number and is refused below. The
// version is kept only as the NFS_MOUNT_VER3 bit.
int nfs_version(nfs_parse& c, option_word& w, const nfs_opt_arg& a)
{
	int n;
	if (nfs_number(w, a, &n))
		return OPTION_BAD;
	if (n == 2) {
		c.mnt->flags &= ~NFS_MOUNT_VER3;
	} else if (n == 3) {
		c.mnt->flags |= NFS_MOUNT_VER3;
	} else {
		nfs_trace(NFSDBG_MOUNT, "NFS:   bad value specified for %s option\n", "nfsvers");
		return OPTION_BAD;
	}
	return 0;
}

// The argument is cut to 31 characters to fit buf. The names in the table are far shorter, so a
// cut argument matches none of them.
int nfs_sec(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	char buf[32];
	match_strlcpy(buf, &w.args[0], sizeof(buf));
	nfs_trace(NFSDBG_MOUNT, "NFS: parsing sec=%s option\n", buf);
	for (const flavour_name& f : sec_names) {
		if (strcmp(buf, f.name) == 0) {
			c.mnt->flavour_count = f.count;
			c.mnt->flavour = f.flavour;
			return 0;
		}
	}
	nfs_trace(NFSDBG_MOUNT, "NFS:   unrecognized security flavor\n");
	return OPTION_BAD;
}

// The flag and the protocol number must change together. Both tcp and rdma set NFS_MOUNT_TCP, so
// only the protocol number tells them apart.
int nfs_proto(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	char buf[32];
	match_strlcpy(buf, &w.args[0], sizeof(buf));
	if (strcmp(buf, "udp") == 0) {
		c.mnt->flags &= ~NFS_MOUNT_TCP;
		c.mnt->nfs_server.protocol = IPPROTO_UDP;
	} else if (strcmp(buf, "tcp") == 0) {
		c.mnt->flags |= NFS_MOUNT_TCP;
		c.mnt->nfs_server.protocol = IPPROTO_TCP;
	} else if (strcmp(buf, "rdma") == 0) {
		c.mnt->flags |= NFS_MOUNT_TCP;
		c.mnt->nfs_server.protocol = XPRT_TRANSPORT_RDMA;
	} else {
		nfs_trace(NFSDBG_MOUNT, "NFS:   unrecognized transport protocol\n");
		return OPTION_BAD;
	}
	return 0;
}

// Concerns the MOUNT call alone. If the option is absent, validate_text derives the protocol from
// the NFS transport.
int nfs_mountproto(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	char buf[32];
	match_strlcpy(buf, &w.args[0], sizeof(buf));
	if (strcmp(buf, "udp") == 0) {
		c.mnt->mount_server.protocol = IPPROTO_UDP;
	} else if (strcmp(buf, "tcp") == 0) {
		c.mnt->mount_server.protocol = IPPROTO_TCP;
	} else {
		nfs_trace(NFSDBG_MOUNT, "NFS:   unrecognized transport protocol\n");
		return OPTION_BAD;
	}
	return 0;
}

// addr= (arg.set 0) and mountaddr= (arg.set 1).
int nfs_address(nfs_parse& c, option_word& w, const nfs_opt_arg& a)
{
	char* s = match_strdup(&w.args[0]);
	if (!s)
		return -ENOMEM;
	if (a.set)
		parse_ip_address(s, strlen(s), &c.mnt->mount_server.address, &c.mnt->mount_server.address_len);
	else
		parse_ip_address(s, strlen(s), &c.mnt->nfs_server.address, &c.mnt->nfs_server.address_len);
	kfree(s);
	return 0;
}

int nfs_clientaddr(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	return replace_string(&c.mnt->client_addr_text, &w.args[0]) ? 0 : -ENOMEM;
}

int nfs_mounthost(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	return replace_string(&c.mnt->mount_server.hostname, &w.args[0]) ? 0 : -ENOMEM;
}

// Two bits hold three states: "all" clears both, "pos" sets NONEG alone and "none" sets both. That
// is why "pos" has to clear NONE, which an earlier "none" may have set.
int nfs_lookupcache(nfs_parse& c, option_word& w, const nfs_opt_arg&)
{
	char buf[32];
	match_strlcpy(buf, &w.args[0], sizeof(buf));
	u32& flags = c.mnt->flags;
	if (strcmp(buf, "all") == 0) {
		flags &= ~(NFS_MOUNT_LOOKUP_CACHE_NONEG | NFS_MOUNT_LOOKUP_CACHE_NONE);
	} else if (strcmp(buf, "pos") == 0 || strcmp(buf, "positive") == 0) {
		flags |= NFS_MOUNT_LOOKUP_CACHE_NONEG;
		flags &= ~NFS_MOUNT_LOOKUP_CACHE_NONE;
	} else if (strcmp(buf, "none") == 0) {
		flags |= NFS_MOUNT_LOOKUP_CACHE_NONEG | NFS_MOUNT_LOOKUP_CACHE_NONE;
	} else {
		nfs_trace(NFSDBG_MOUNT, "NFS:   invalid lookupcache argument\n");
		return OPTION_BAD;
	}
	return 0;
}

int nfs_unknown(nfs_parse&, option_word& w)
{
	nfs_trace(NFSDBG_MOUNT, "NFS:   unrecognized mount option '%s'\n", w.text);
	return OPTION_BAD;
}

using mnt = nfs_parsed_mount_data;

// Opposite switches name the same bit, once under set and once under clear. Members left out take
// the defaults of nfs_opt_arg, so a number without .lo starts at 0; timeo and retrans begin at 1
// and refuse 0. An option that should be accepted without effect still needs a row, or nfs_unknown
// counts it as an error.
constexpr nfs_row nfs_rows[] = {
	{ "bg", nfs_ignored, {} }, { "fg", nfs_ignored, {} }, { "retry=%s", nfs_ignored, {} },
	{ "sloppy", nfs_sloppy, {} },
	{ "soft", nfs_flags, { .set = NFS_MOUNT_SOFT } }, { "hard", nfs_flags, { .clear = NFS_MOUNT_SOFT } },
	{ "intr", nfs_ignored, {} }, { "nointr", nfs_ignored, {} },
	{ "posix", nfs_flags, { .set = NFS_MOUNT_POSIX } }, { "noposix", nfs_flags, { .clear = NFS_MOUNT_POSIX } },
	{ "cto", nfs_flags, { .clear = NFS_MOUNT_NOCTO } }, { "nocto", nfs_flags, { .set = NFS_MOUNT_NOCTO } },
	{ "ac", nfs_flags, { .clear = NFS_MOUNT_NOAC } }, { "noac", nfs_flags, { .set = NFS_MOUNT_NOAC } },
	{ "lock", nfs_flags, { .clear = NFS_MOUNT_NONLM } }, { "nolock", nfs_flags, { .set = NFS_MOUNT_NONLM } },
	{ "v2", nfs_flags, { .clear = NFS_MOUNT_VER3 } }, { "v3", nfs_flags, { .set = NFS_MOUNT_VER3 } },
	{ "udp", nfs_flags, { .clear = NFS_MOUNT_TCP, .protocol = IPPROTO_UDP } },
	{ "tcp", nfs_flags, { .set = NFS_MOUNT_TCP, .protocol = IPPROTO_TCP } },
	{ "rdma", nfs_flags, { .set = NFS_MOUNT_TCP, .protocol = XPRT_TRANSPORT_RDMA } },
	{ "acl", nfs_flags, { .clear = NFS_MOUNT_NOACL } }, { "noacl", nfs_flags, { .set = NFS_MOUNT_NOACL } },
	{ "rdirplus", nfs_flags, { .clear = NFS_MOUNT_NORDIRPLUS } },
	{ "nordirplus", nfs_flags, { .set = NFS_MOUNT_NORDIRPLUS } },
	{ "sharecache", nfs_flags, { .clear = NFS_MOUNT_UNSHARED } },
	{ "nosharecache", nfs_flags, { .set = NFS_MOUNT_UNSHARED } },
	{ "resvport", nfs_flags, { .clear = NFS_MOUNT_NORESVPORT } },
	{ "noresvport", nfs_flags, { .set = NFS_MOUNT_NORESVPORT } },
	{ "port=%u", nfs_number_into<store_port>, { .hi = 65535, .name = "port" } },
	{ "rsize=%u", nfs_int_field, { .field = &mnt::rsize, .name = "rsize" } },
	{ "wsize=%u", nfs_int_field, { .field = &mnt::wsize, .name = "wsize" } },
	{ "bsize=%u", nfs_number_into<store_bsize>, { .name = "bsize" } },
	{ "timeo=%u", nfs_int_field, { .field = &mnt::timeo, .lo = 1, .name = "timeo" } },
	{ "retrans=%u", nfs_int_field, { .field = &mnt::retrans, .lo = 1, .name = "retrans" } },
	{ "acregmin=%u", nfs_int_field, { .field = &mnt::acregmin, .name = "acregmin" } },
	{ "acregmax=%u", nfs_int_field, { .field = &mnt::acregmax, .name = "acregmax" } },
	{ "acdirmin=%u", nfs_int_field, { .field = &mnt::acdirmin, .name = "acdirmin" } },
	{ "acdirmax=%u", nfs_int_field, { .field = &mnt::acdirmax, .name = "acdirmax" } },
	{ "actimeo=%u", nfs_number_into<store_actimeo>, { .name = "actimeo" } },
	{ "namlen=%u", nfs_int_field, { .field = &mnt::namlen, .name = "namlen" } },
	{ "mountport=%u", nfs_number_into<store_mountport>, { .hi = 65535, .name = "mountport" } },
	{ "mountvers=%u", nfs_number_into<store_mountvers>, { .lo = 1, .hi = 3, .name = "mountvers" } },
	{ "nfsvers=%u", nfs_version, { .name = "nfsvers" } }, { "vers=%u", nfs_version, { .name = "nfsvers" } },
	{ "sec=%s", nfs_sec, {} }, { "proto=%s", nfs_proto, {} }, { "mountproto=%s", nfs_mountproto, {} },
	{ "addr=%s", nfs_address, { .set = 0 } }, { "clientaddr=%s", nfs_clientaddr, {} },
	{ "mounthost=%s", nfs_mounthost, {} }, { "mountaddr=%s", nfs_address, { .set = 1 } },
	{ "lookupcache=%s", nfs_lookupcache, {} },
};

} // namespace

// 1 when the text is accepted, 0 when it is rejected.
int nfs_mount_options_parse(char* raw, nfs_parsed_mount_data* mnt)
{
	// A missing text is accepted and leaves the caller's presets as they are.
	if (!raw) {
		nfs_trace(NFSDBG_MOUNT, "NFS: mount options string was NULL.\n");
		return 1;
	}
	nfs_parse ctx{ mnt, false };
	// A negative result means memory ran out and is refused even with sloppy. A positive one is
	// the number of bad options, which sloppy forgives.
	int errors = options_parse(raw, ctx, nfs_unknown, nfs_rows);
	if (errors < 0) {
		printk(KERN_INFO "NFS: not enough memory to parse option\n");
		return 0;
	}
	if (errors) {
		nfs_trace(NFSDBG_MOUNT, "NFS: parsing encountered %d error%s\n", errors, errors == 1 ? "" : "s");
		if (!ctx.sloppy)
			return 0;
	}
	return 1;
}

namespace {

// Takes null and half-filled records: the record is allocated zeroed, and kfree ignores the
// strings that were never set.
void free_parsed(nfs_parsed_mount_data* d)
{
	if (!d)
		return;
	kfree(d->client_addr_text);
	kfree(d->mount_server.hostname);
	kfree(d->nfs_server.hostname);
	kfree(d->nfs_server.export_path);
	kfree(d);
}

// The cache times are in seconds. show_mount_options compares against the same 3, 60, 30 and 60 to
// decide what to leave out, so both places must change together. The TCP flag and the protocol
// number have to agree here as well.
void set_defaults(nfs_parsed_mount_data* d)
{
	d->flags = NFS_MOUNT_VER3 | NFS_MOUNT_TCP;
	d->rsize = d->wsize = NFS_MAX_FILE_IO_SIZE;
	d->acregmin = 3;
	d->acregmax = 60;
	d->acdirmin = 30;
	d->acdirmax = 60;
	d->flavour = RPC_AUTH_UNIX;
	d->nfs_server.protocol = IPPROTO_TCP;
}

// "host:path" or "[host]:path".
int parse_devname(const char* dev_name, nfs_parsed_mount_data* d)
{
	if (!dev_name)
		goto bad;
	{
		const char* host = dev_name;
		size_t hostlen;
		const char* path;
		// Brackets allow colons in the host: [::1]:/export gives host ::1 and path /export, where
		// the plain form would split at the first colon.
		if (*dev_name == '[') {
			const char* close = strchr(dev_name, ']');
			if (!close || close[1] != ':')
				goto bad;
			host = dev_name + 1;
			hostlen = static_cast<size_t>(close - host);
			path = close + 2;
		} else {
			const char* colon = strchr(dev_name, ':');
			if (!colon)
				goto bad;
			hostlen = static_cast<size_t>(colon - dev_name);
			path = colon + 1;
		}
		// Only the name before the first comma is kept, so a,b:/export gives host a. A leading
		// comma would leave no name at all and is refused.
		if (hostlen && host[0] == ',')
			goto bad;
		for (size_t i = 0; i < hostlen; i++)
			if (host[i] == ',') {
				hostlen = i;
				break;
			}
		if (hostlen > NFS_MAX_HOSTNAME) {
			nfs_trace(NFSDBG_MOUNT, "NFS: server hostname too long\n");
			return -ENAMETOOLONG;
		}
		// The scan stops one character past the longest allowed path, enough to tell that it is
		// too long.
		if (strnlen(path, NFS_MAXPATHLEN + 1) > NFS_MAXPATHLEN) {
			nfs_trace(NFSDBG_MOUNT, "NFS: export pathname too long\n");
			return -ENAMETOOLONG;
		}
		d->nfs_server.hostname = kstrndup(host, hostlen, GFP_KERNEL);
		d->nfs_server.export_path = kstrdup(path, GFP_KERNEL);
		// One of the two copies may have succeeded; it stays in d, and the caller's free_parsed
		// releases it.
		if (!d->nfs_server.hostname || !d->nfs_server.export_path) {
			nfs_trace(NFSDBG_MOUNT, "NFS: not enough memory to parse device name\n");
			return -ENOMEM;
		}
		nfs_trace(NFSDBG_MOUNT, "NFS: MNTPATH: '%s'\n", d->nfs_server.export_path);
		return 0;
	}
bad:
	nfs_trace(NFSDBG_MOUNT, "NFS: device name not in host:path format\n");
	return -EINVAL;
}

int try_mount(nfs_parsed_mount_data* d, nfs_file_handle* fh)
{
	// Without mountvers= the MOUNT version follows the NFS version: 3 for NFS version 3, otherwise
	// 1.
	u32 version = d->mount_server.version;
	if (!version)
		version = (d->flags & NFS_MOUNT_VER3) ? 3 : 1;
	sockaddr_in addr = d->mount_server.address;
	size_t addr_len = d->mount_server.address_len;
	// Family 0 means that no usable mountaddr= was given. The port is then written into this local
	// copy, so the NFS port inside d's address is not disturbed.
	if (addr.sin_family == 0) {
		addr = d->nfs_server.address;
		addr_len = d->nfs_server.address_len;
	}
	addr.sin_port = htons(d->mount_server.port);
	nfs_mount_request req = {};
	req.address = &addr;
	req.address_len = addr_len;
	req.hostname = d->mount_server.hostname ? d->mount_server.hostname : d->nfs_server.hostname;
	req.dirpath = d->nfs_server.export_path;
	req.version = version;
	req.protocol = d->mount_server.protocol;
	req.fh = fh;
	req.noresvport = (d->flags & NFS_MOUNT_NORESVPORT) != 0;
	int status = nfs_mnt_request(&req);
	if (status)
		nfs_trace(NFSDBG_MOUNT, "NFS: unable to mount server %s, error %d\n", req.hostname, status);
	return status;
}

// The binary record of a mount program.
int validate_binary(const nfs_mount_data* raw, nfs_parsed_mount_data* d, nfs_file_handle* fh)
{
	// A local copy, because the switch below rewrites fields of older records to bring them to the
	// newest layout.
	nfs_mount_data data;
	memcpy(&data, raw, sizeof(data));
	// A record enters at its own version and falls through the later steps. Version 2, for
	// example, gets bsize 0, may not ask for v3, takes its root from old_root, may not name a
	// security flavour and ends with an empty context. Version 6 matches no case and keeps its
	// fields.
	switch (data.version) {
	case 1:
		data.namlen = 0;
		[[fallthrough]];
	case 2:
		data.bsize = 0;
		[[fallthrough]];
	case 3:
		if (data.flags & NFS_MOUNT_VER3) {
			nfs_trace(NFSDBG_MOUNT, "NFS: nfs_mount_data version %d does not support v3\n", data.version);
			return -EINVAL;
		}
		data.root.size = NFS2_FHSIZE;
		memcpy(data.root.data, data.old_root, NFS2_FHSIZE);
		[[fallthrough]];
	case 4:
		if (data.flags & NFS_MOUNT_SECFLAVOUR) {
			nfs_trace(NFSDBG_MOUNT, "NFS: nfs_mount_data version supports only AUTH_SYS\n");
			return -EINVAL;
		}
		[[fallthrough]];
	case 5:
		memset(data.context, 0, sizeof(data.context));
		break;
	default:
		break;
	}
	// A version 3 handle brings its own length, which has to be checked before it serves as a copy
	// size below. Version 2 handles have one fixed size.
	if (data.flags & NFS_MOUNT_VER3) {
		if (data.root.size == 0 || data.root.size > NFS3_FHSIZE) {
			nfs_trace(NFSDBG_MOUNT, "NFS: invalid root filehandle\n");
			return -EINVAL;
		}
	} else {
		data.root.size = NFS2_FHSIZE;
	}
	fh->size = data.root.size;
	memcpy(fh->data, data.root.data, fh->size);
	memset(fh->data + fh->size, 0, sizeof(fh->data) - fh->size);
	// Replaces the default flags altogether, VER3 and TCP included, with the low 16 bits of the
	// record's. The tests further down read data.flags and so still see the uncut value.
	d->flags = static_cast<u32>(data.flags) & 0xffff;
	d->rsize = data.rsize;
	d->wsize = data.wsize;
	d->timeo = data.timeo;
	d->retrans = data.retrans;
	d->acregmin = data.acregmin;
	d->acregmax = data.acregmax;
	d->acdirmin = data.acdirmin;
	d->acdirmax = data.acdirmax;
	d->nfs_server.address = data.addr;
	d->nfs_server.address_len = sizeof(data.addr);
	if (!valid_server_address(&data.addr)) {
		nfs_trace(NFSDBG_MOUNT, "NFS: mount program didn't pass remote address\n");
		return -EINVAL;
	}
	d->nfs_server.port = ntohs(data.addr.sin_port);
	// set_defaults has already chosen TCP, so only a record without the flag needs a change.
	if (!(data.flags & NFS_MOUNT_TCP))
		d->nfs_server.protocol = IPPROTO_UDP;
	// The host name need not be terminated by the program: at most its
	// 256 bytes, and a name without a terminator is refused.
	if (strnlen(data.hostname, sizeof(data.hostname)) == sizeof(data.hostname)) {
		nfs_trace(NFSDBG_MOUNT, "NFS: mount program passed an unterminated host name\n");
		return -EINVAL;
	}
	d->nfs_server.hostname = kstrdup(data.hostname, GFP_KERNEL);
	if (!d->nfs_server.hostname) {
		nfs_trace(NFSDBG_MOUNT, "NFS: not enough memory to handle mount options\n");
		return -ENOMEM;
	}
	d->namlen = data.namlen;
	d->bsize = data.bsize;
	if (data.flags & NFS_MOUNT_SECFLAVOUR)
		d->flavour = static_cast<u32>(data.pseudoflavor);
	// Only a version 6 record can get here with a context, since the switch clears it for versions
	// 1 to 5. The host name copied above is freed by the caller.
	if (data.context[0])
		return -EINVAL;
	return 0;
}

// The record begins with its version as an int. Option text begins with printable characters,
// which together make a number far above 6. Copying the bytes avoids any demand on alignment.
bool is_binary(const void* data)
{
	int v;
	memcpy(&v, data, sizeof(v));
	return v >= 1 && v <= 6;
}

int validate_text(char* data, nfs_parsed_mount_data* d)
{
	if (!nfs_mount_options_parse(data, d))
		return -EINVAL;
	if (!valid_server_address(&d->nfs_server.address)) {
		nfs_trace(NFSDBG_MOUNT, "NFS: mount program didn't pass remote address\n");
		return -EINVAL;
	}
	// Filled in after the parse because parse_ip_address zeroes the whole address; this way port=
	// may stand before or after addr=.
	d->nfs_server.address.sin_port = htons(d->nfs_server.port);
	int proto = d->nfs_server.protocol;
	if (proto != IPPROTO_TCP && proto != IPPROTO_UDP && proto != XPRT_TRANSPORT_RDMA)
		d->nfs_server.protocol = IPPROTO_TCP;
	// MOUNT uses UDP or TCP only, so an rdma mount without mountproto= asks over TCP.
	if (d->mount_server.protocol != IPPROTO_UDP && d->mount_server.protocol != IPPROTO_TCP)
		d->mount_server.protocol = d->nfs_server.protocol == IPPROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
	return 0;
}

struct sb_mount_info {
	nfs_server* server;
	unsigned mnt_flags;
};

// Returns 1 if an existing superblock can serve the new mount. Mounts that share it also share its
// server record and therefore its settings, so the address, the file system id and the tuning
// values must all agree.
int nfs_super_match(superblock* sb, void* data)
{
	auto* info = static_cast<sb_mount_info*>(data);
	nfs_server* server = info->server;
	nfs_server* old = NFS_SB(sb);
	if (old->client->address.sin_addr.s_addr != server->client->address.sin_addr.s_addr ||
		old->client->address.sin_port != server->client->address.sin_port)
		return 0;
	// Keeps other mounts off an unshared superblock. The opposite case, a new mount that wants its
	// own, is handled by the callers, which pass sget no match function.
	if (old->flags & NFS_MOUNT_UNSHARED)
		return 0;
	if (old->fsid.major != server->fsid.major || old->fsid.minor != server->fsid.minor)
		return 0;
	// Of the mount flags only the low five bits count; a difference in higher bits does not
	// prevent sharing.
	if ((sb->s_flags & 0x1f) != (info->mnt_flags & 0x1f))
		return 0;
	return old->client == server->client && old->flags == server->flags && old->wsize == server->wsize &&
		old->rsize == server->rsize && old->acregmin == server->acregmin && old->acregmax == server->acregmax &&
		old->acdirmin == server->acdirmin && old->acdirmax == server->acdirmax &&
		old->rpc->auth->flavor_number == server->rpc->auth->flavor_number;
}

// Called by sget for a new superblock only. Storing the server in s_fs_info hands it over, and the
// callers compare that pointer to learn whether their server was used.
int nfs_super_bind(superblock* sb, void* data)
{
	auto* info = static_cast<sb_mount_info*>(data);
	sb->s_flags = info->mnt_flags;
	sb->s_fs_info = info->server;
	int err = set_anon_super(sb, nullptr);
	if (err == 0)
		info->server->dev = sb->s_dev;
	return err;
}

// Runs only while s_root is null, so a shared superblock is not set up twice. data is null for a
// submount, which brings its block size along from the parent.
void fill_super(superblock* sb, const nfs_parsed_mount_data* data)
{
	nfs_server* server = NFS_SB(sb);
	if (data && data->bsize)
		sb->s_blocksize = nfs_block_size(data->bsize, &sb->s_blocksize_bits);
	if (server->client->ops->version == 3) {
		sb->s_flags |= MF_POSIXACL;
		sb->s_time_gran = 1;
	}
	sb->s_ops = &nfs_super_operations;
	sb->s_magic = NFS_SUPER_MAGIC;
	// The low 20 bits of s_dev are the minor number: 0x100005 gives "1:5".
	snprintf(sb->s_id, sizeof(sb->s_id), "%x:%x", sb->s_dev >> 20, sb->s_dev & 0xfffff);
	// Neither bsize= nor a parent has set a block size, so it follows the write size. nfs_statfs
	// divides by it.
	if (sb->s_blocksize == 0)
		sb->s_blocksize = nfs_block_size(server->wsize, &sb->s_blocksize_bits);
	if (server->flags & NFS_MOUNT_NOAC)
		sb->s_flags |= MF_SYNCHRONOUS;
	sb->s_maxbytes = server->max_file_size > 0x7FFFFFFFFFFull ? 0x7FFFFFFFFFFull : server->max_file_size;
}

// All outcomes leave through out, which frees data, fh and, while the pointer is set, the server.
// The pointer must therefore be cleared as soon as the server belongs to a superblock, has been
// freed, or is an error value.
int nfs_mount_get_super(fs_type* type, unsigned flags, const char* dev_name, void* raw_data, vfsmount* mnt)
{
	auto* data = kzalloc_obj<nfs_parsed_mount_data>(GFP_KERNEL);
	auto* fh = kzalloc_obj<nfs_file_handle>(GFP_KERNEL);
	int error = -ENOMEM;
	nfs_server* server = nullptr;
	superblock* s;
	sb_mount_info info;
	dentry* root;
	if (!data || !fh)
		goto out;
	set_defaults(data);
	if (!raw_data) {
		nfs_trace(NFSDBG_MOUNT, "NFS: mount program didn't pass any mount data\n");
		error = -EINVAL;
		goto out;
	}
	if (is_binary(raw_data)) {
		error = validate_binary(static_cast<const nfs_mount_data*>(raw_data), data, fh);
		if (error)
			goto out;
	} else {
		error = validate_text(static_cast<char*>(raw_data), data);
		if (error)
			goto out;
		error = parse_devname(dev_name, data);
		if (error)
			goto out;
		// Only option text needs the MOUNT call, as a binary record already carries the root
		// handle.
		error = try_mount(data, fh);
		// The path has served its purpose. The pointer is cleared because free_parsed would
		// otherwise free it a second time.
		kfree(data->nfs_server.export_path);
		data->nfs_server.export_path = nullptr;
		if (error)
			goto out;
	}
	server = nfs_create_server(data, fh);
	if (IS_ERR(server)) {
		error = static_cast<int>(PTR_ERR(server));
		server = nullptr;
		goto out;
	}
	info = { server, flags };
	// With no match function sget creates a new superblock, which is what nosharecache asks for.
	s = sget(type, (server->flags & NFS_MOUNT_UNSHARED) ? nullptr : nfs_super_match, nfs_super_bind, &info);
	if (IS_ERR(s)) {
		error = static_cast<int>(PTR_ERR(s));
		goto out;
	}
	// Another server in s_fs_info means that sget found an existing superblock and the new server
	// is surplus. In both cases it is no longer this function's to free.
	if (s->s_fs_info != server)
		nfs_free_server(server);
	server = nullptr;
	if (!s->s_root)
		fill_super(s, data);
	root = nfs_get_root(s, fh);
	if (IS_ERR(root)) {
		error = static_cast<int>(PTR_ERR(root));
		goto drop_sb;
	}
	s->s_flags |= MF_ACTIVE;
	mnt->mnt_sb = s;
	mnt->mnt_root = root;
	error = 0;
	goto out;

// sget returned the superblock with s_umount held and a reference taken; both are given back, the
// hold first.
drop_sb:
	s->s_umount--;
	deactivate_super(s);
out:
	if (server)
		nfs_free_server(server);
	free_parsed(data);
	kfree(fh);
	return error;
}

// A submount (fs/nfs/namespace.cpp): the clone of the parent's volume
// for the file system at the mount point, on a superblock of the "nfs"
// type shared as a mount would share it.
int nfs_xdev_get_sb(fs_type*, unsigned flags, const char*, void* raw_data, vfsmount* mnt)
{
	nfs_trace(NFSDBG_VFS, "--> nfs_xdev_get_sb()\n");
	auto* data = static_cast<nfs_clone_mount*>(raw_data);
	nfs_server* server = nfs_clone_server(NFS_SB(data->sb), data->fh, data->attrs);
	if (IS_ERR(server)) {
		int error = static_cast<int>(PTR_ERR(server));
		nfs_trace(NFSDBG_VFS, "<-- nfs_xdev_get_sb() = %d [error]\n", error);
		return error;
	}
	sb_mount_info info = { server, flags };
	// Looks under nfs_fs_type, not under the type passed in, so that submounts and ordinary mounts
	// can find each other's superblocks.
	superblock* s = sget(&nfs_fs_type, (server->flags & NFS_MOUNT_UNSHARED) ? nullptr : nfs_super_match,
		nfs_super_bind, &info);
	if (IS_ERR(s)) {
		int error = static_cast<int>(PTR_ERR(s));
		nfs_free_server(server);
		nfs_trace(NFSDBG_VFS, "<-- nfs_xdev_get_sb() = %d [splat]\n", error);
		return error;
	}
	if (s->s_fs_info != server)
		nfs_free_server(server);
	// The parent's block size has to be in place before fill_super, which derives one from wsize
	// when it finds 0.
	if (!s->s_root) {
		s->s_blocksize = data->sb->s_blocksize;
		s->s_blocksize_bits = data->sb->s_blocksize_bits;
		fill_super(s, nullptr);
	}
	int error;
	dentry* root = nfs_get_root(s, data->fh);
	if (IS_ERR(root)) {
		error = static_cast<int>(PTR_ERR(root));
		goto drop_sb;
	}
	// The file system's root must be a directory of this volume, not
	// another mount point.
	if (root->d_inode->i_ops != NFS_SB(s)->client->ops->dir_inode_ops) {
		// mnt does not hold the root yet, so its reference is dropped here before the superblock
		// goes.
		dput(root);
		error = -ESTALE;
		goto drop_sb;
	}
	s->s_flags |= MF_ACTIVE;
	mnt->mnt_sb = s;
	mnt->mnt_root = root;
	nfs_trace(NFSDBG_VFS, "<-- nfs_xdev_get_sb() = 0\n");
	return 0;

drop_sb:
	s->s_umount--;
	deactivate_super(s);
	nfs_trace(NFSDBG_VFS, "<-- nfs_xdev_get_sb() = %d [splat]\n", error);
	return error;
}

// The server pointer is read first and the server freed last, because tearing down the superblock
// still runs inode operations that may need it.
void nfs_super_kill(superblock* s)
{
	nfs_server* server = NFS_SB(s);
	kill_anon_super(s);
	nfs_free_server(server);
}

int nfs_statfs(dentry* d, fs_statistics* buf)
{
	nfs_server* server = NFS_SB(d->d_sb);
	nfs_attributes attrs;
	nfs_fsstat res = {};
	res.attrs = &attrs;
	int error = server->client->ops->statfs(server, NFS_FH(d->d_sb->s_root->d_inode), &res);
	if (error < 0) {
		nfs_trace(NFSDBG_VFS, "%s: statfs error = %d\n", "nfs_statfs", -error);
		return error;
	}
	buf->f_type = NFS_SUPER_MAGIC;
	unsigned long bsize = d->d_sb->s_blocksize;
	buf->f_bsize = static_cast<long>(bsize);
	buf->f_frsize = static_cast<long>(bsize);
	// Byte counts are rounded up to whole blocks: 10000 bytes in blocks of 4096 are 14095 / 4096 =
	// 3.
	buf->f_blocks = (res.tbytes + bsize - 1) / bsize;
	buf->f_bfree = (res.fbytes + bsize - 1) / bsize;
	buf->f_bavail = (res.abytes + bsize - 1) / bsize;
	buf->f_files = res.tfiles;
	buf->f_ffree = res.afiles;
	buf->f_namelen = static_cast<long>(server->namlen);
	return 0;
}

struct flag_text {
	u32 flag;
	const char* set;
	const char* clear;
};
// One of the two texts is printed for each row; an empty one keeps an option silent in that state.
constexpr flag_text nfs_info[] = {
	{ NFS_MOUNT_SOFT, ",soft", ",hard" }, { NFS_MOUNT_INTR, ",intr", ",nointr" }, { NFS_MOUNT_POSIX, ",posix", "" },
	{ NFS_MOUNT_NOCTO, ",nocto", "" }, { NFS_MOUNT_NOAC, ",noac", "" }, { NFS_MOUNT_NONLM, ",nolock", "" },
	{ NFS_MOUNT_NOACL, ",noacl", "" }, { NFS_MOUNT_NORDIRPLUS, ",nordirplus", "" },
	{ NFS_MOUNT_UNSHARED, ",nosharecache", "" }, { NFS_MOUNT_NORESVPORT, ",noresvport", "" },
};

// Writes the options shared by both reports. nfs_super_show_options passes false, which leaves out
// default cache times and unset mount values; nfs_super_show_stats passes true to have them
// printed.
void show_mount_options(seq_stream* m, nfs_server* server, bool showdefaults)
{
	nfs_client* clp = server->client;
	seq_printf(m, ",vers=%u", clp->ops->version);
	seq_printf(m, ",rsize=%u", server->rsize);
	seq_printf(m, ",wsize=%u", server->wsize);
	if (server->bsize)
		seq_printf(m, ",bsize=%u", server->bsize);
	seq_printf(m, ",namlen=%u", server->namlen);
	// The server keeps these times in jiffies, so the default is scaled by HZ for the comparison
	// and the value divided by HZ to print seconds.
	if (server->acregmin != 3 * HZ || showdefaults)
		seq_printf(m, ",acregmin=%lu", server->acregmin / HZ);
	if (server->acregmax != 60 * HZ || showdefaults)
		seq_printf(m, ",acregmax=%lu", server->acregmax / HZ);
	if (server->acdirmin != 30 * HZ || showdefaults)
		seq_printf(m, ",acdirmin=%lu", server->acdirmin / HZ);
	if (server->acdirmax != 60 * HZ || showdefaults)
		seq_printf(m, ",acdirmax=%lu", server->acdirmax / HZ);
	for (const flag_text& f : nfs_info)
		seq_puts(m, (server->flags & f.flag) ? f.set : f.clear);
	seq_printf(m, ",proto=%s", rpc_peeraddr2str(server->rpc, RPC_DISPLAY_PROTO));
	if (server->port)
		seq_printf(m, ",port=%u", server->port);
	// In tenths of a second, the unit of the timeo option: an initval of 60 * HZ is shown as 600.
	seq_printf(m, ",timeo=%lu", 10 * server->rpc->timeout->initval / HZ);
	seq_printf(m, ",retrans=%u", server->rpc->timeout->retries);
	seq_printf(m, ",sec=%s", flavour_text(server->rpc->auth->flavor_number));
	if (server->mount_addr.sin_family == AF_INET)
		seq_printf(m, ",mountaddr=%pI4", &server->mount_addr.sin_addr.s_addr);
	else if (showdefaults)
		seq_puts(m, ",mountaddr=unspecified");
	if (server->mount_vers || showdefaults)
		seq_printf(m, ",mountvers=%u", server->mount_vers);
	if (server->mount_port || showdefaults)
		seq_printf(m, ",mountport=%u", server->mount_port);
	if (server->mount_proto == IPPROTO_TCP)
		seq_puts(m, ",mountproto=tcp");
	else if (server->mount_proto == IPPROTO_UDP)
		seq_puts(m, ",mountproto=udp");
	else if (showdefaults)
		seq_puts(m, ",mountproto=auto");
}

int nfs_super_show_options(void* seq, vfsmount* mnt)
{
	auto* m = static_cast<seq_stream*>(seq);
	nfs_server* server = NFS_SB(mnt->mnt_sb);
	show_mount_options(m, server, false);
	seq_printf(m, ",addr=%pI4", &server->client->address.sin_addr.s_addr);
	return 0;
}

int nfs_super_show_stats(void* seq, vfsmount* mnt)
{
	auto* m = static_cast<seq_stream*>(seq);
	nfs_server* server = NFS_SB(mnt->mnt_sb);
	superblock* sb = mnt->mnt_sb;
	seq_printf(m, "statvers=%s", "1.0");
	seq_puts(m, "\n\topts:\t");
	seq_puts(m, (sb->s_flags & MF_RDONLY) ? "ro" : "rw");
	if (sb->s_flags & MF_SYNCHRONOUS)
		seq_puts(m, ",sync");
	if (sb->s_flags & MF_NOATIME)
		seq_puts(m, ",noatime");
	if (sb->s_flags & MF_NODIRATIME)
		seq_puts(m, ",nodiratime");
	show_mount_options(m, server, true);
	// Seconds since listed_at.
	seq_printf(m, "\n\tage:\t%lu", (jiffies - server->listed_at) / HZ);
	seq_puts(m, "\n\tcaps:\t");
	seq_printf(m, "caps=0x%x", server->caps);
	seq_printf(m, ",wtmult=%u", server->wtmult);
	seq_printf(m, ",dtsize=%u", server->dtsize);
	seq_printf(m, ",bsize=%u", server->bsize);
	seq_printf(m, ",namlen=%u", server->namlen);
	seq_printf(m, "\n\tsec:\tflavor=%u", server->rpc->auth->flavour->flavor);
	if (server->rpc->auth->flavor_number)
		seq_printf(m, ",pseudoflavor=%u", server->rpc->auth->flavor_number);
	seq_puts(m, "\n\tevents:\t");
	// Events and bytes are printed in array order without names, so a counter's place in its array
	// is part of the output format.
	for (u32 e : server->stats->events)
		seq_printf(m, "%lu ", static_cast<unsigned long>(e));
	seq_puts(m, "\n\tbytes:\t");
	for (u64 b : server->stats->bytes)
		seq_printf(m, "%llu ", static_cast<unsigned long long>(b));
	seq_putc(m, '\n');
	rpc_print_iostats(m, server->rpc);
	return 0;
}

// Changes nothing in the running mount. The text is parsed over a record preset from the current
// settings, and a difference in any of the values compared below gives -EINVAL; repeating a
// current value is accepted.
int nfs_super_remount(superblock* sb, unsigned* flags, char* raw_data)
{
	(void)flags;
	// With no data, or with a binary record, there is no text to compare and the remount succeeds
	// as it is.
	if (!raw_data || is_binary(raw_data))
		return 0;
	nfs_server* server = NFS_SB(sb);
	auto* data = kzalloc_obj<nfs_parsed_mount_data>(GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->flags = server->flags;
	data->rsize = static_cast<int>(server->rsize);
	data->wsize = static_cast<int>(server->wsize);
	data->retrans = static_cast<int>(server->rpc->timeout->retries);
	data->flavour = server->rpc->auth->flavor_number;
	// Converted from jiffies to the seconds the parser stores. The comparison below divides in the
	// same way, so rounding alone cannot make a value look changed.
	data->acregmin = static_cast<int>(server->acregmin / HZ);
	data->acregmax = static_cast<int>(server->acregmax / HZ);
	data->acdirmin = static_cast<int>(server->acdirmin / HZ);
	data->acdirmax = static_cast<int>(server->acdirmax / HZ);
	data->timeo = static_cast<int>(10 * server->rpc->timeout->initval / HZ);
	data->nfs_server.address = server->client->address;
	data->nfs_server.address_len = server->client->address_len;
	int error = 0;
	if (!nfs_mount_options_parse(raw_data, data)) {
		error = -EINVAL;
	} else if (data->flags != server->flags || data->rsize != static_cast<int>(server->rsize) ||
		data->wsize != static_cast<int>(server->wsize) ||
		data->retrans != static_cast<int>(server->rpc->timeout->retries) ||
		data->flavour != server->rpc->auth->flavor_number ||
		data->acregmin != static_cast<int>(server->acregmin / HZ) ||
		data->acregmax != static_cast<int>(server->acregmax / HZ) ||
		data->acdirmin != static_cast<int>(server->acdirmin / HZ) ||
		data->acdirmax != static_cast<int>(server->acdirmax / HZ) ||
		data->timeo != static_cast<int>(10 * server->rpc->timeout->initval / HZ) ||
		memcmp(&data->nfs_server.address, &server->client->address, server->client->address_len) != 0) {
		error = -EINVAL;
	}
	free_parsed(data);
	return error;
}

// Ends the calls in flight so that an unmount need not wait for a server that does not answer.
// Either client pointer may hold an error value, hence the tests.
void nfs_super_umount_start(superblock* sb)
{
	nfs_server* server = NFS_SB(sb);
	if (!IS_ERR(server->rpc_acl))
		rpc_killall_tasks(server->rpc_acl);
	if (!IS_ERR(server->rpc))
		rpc_killall_tasks(server->rpc);
}

} // namespace

const super_ops nfs_super_operations = {
	.inode_alloc = nfs_inode_alloc,
	.destroy_inode = nfs_destroy_inode,
	.write_inode = nfs_write_inode,
	.drop_inode = nfs_drop_inode,
	.statfs = nfs_statfs,
	.sb_remount = nfs_super_remount,
	.clear_inode = nfs_clear_inode,
	.umount_start = nfs_super_umount_start,
	.show_options = nfs_super_show_options,
	.show_stats = nfs_super_show_stats,
};

// Ordinary mounts and submounts are bound under this type, so nfs_super_kill has to suit
// superblocks from both paths. FST_BINARY_MOUNTDATA marks the mount data as possibly a binary
// record, which is_binary then tells from text.
fs_type nfs_fs_type = {
	.fs_name = "nfs",
	.fs_flags = FST_BINARY_MOUNTDATA | FST_REVAL_DOT | FST_RENAME_DOES_MOVE,
	.get_sb = nfs_mount_get_super,
	.kill_super = nfs_super_kill,
};

// Never registered: submounts are made through it directly.
fs_type nfs_xdev_fs_type = {
	.fs_name = "nfs",
	.fs_flags = FST_BINARY_MOUNTDATA | FST_REVAL_DOT | FST_RENAME_DOES_MOVE,
	.get_sb = nfs_xdev_get_sb,
	.kill_super = nfs_super_kill,
};
