// The MOUNT protocol client: one MNT call to the server's mount daemon
// turns a text mount's export path into the root file handle.  The RPC
// client exists only for that call.  Every handle read is checked against
// the bytes that arrived: a short reply is -EIO, never a handle of stale
// buffer bytes.
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>

namespace {

// Performs one synchronous MNT call and leaves the root handle in the caller's request.
// nfs_mnt_request creates a client, picks a procedure entry by version and makes the call; the
// entry's encoder sends the path and its decoder fills an nfs_mnt_result. Failures come by two
// routes: a negative call status, or a nonzero server status inside a well-formed reply.
constexpr u32 MOUNTPROC_MNT = 1;
// Sizes in 4-byte XDR words: a version 1 result is a status word plus a 32-byte handle, 1 + 32 / 4
// = 9; version 3 adds a length word.
constexpr unsigned MNT_DIRPATH_SZ = 1 + NFS_MAXPATHLEN / 4, MNT_FHSTATUS_SZ = 1 + NFS2_FHSIZE / 4,
	MNT_MOUNTRES3_SZ = 1 + 1 + NFS3_FHSIZE / 4;

int enc_dirpath(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	const char* path = static_cast<const char*>(obj);
	rpc_xdr_end_send(slot, xdr_encode_opaque(p, path, static_cast<u32>(strlen(path))));
	return 0;
}

int dec_fhstatus(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nfs_mnt_result*>(obj);
	nfs_reply_reader r(slot, p);
	res->status = static_cast<int>(r.word());
	if (r.bad)
		return -EIO;
	// A refusal is still a valid reply, so decoding succeeds with the handle untouched;
	// nfs_mnt_request acts on res->status.
	if (res->status)
		return 0;
	const u8* b = r.bytes(NFS2_FHSIZE);
	if (!b)
		return -EIO;
	res->fh->size = NFS2_FHSIZE;
	memcpy(res->fh->data, b, NFS2_FHSIZE);
	return 0;
}

int dec_mountres3(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nfs_mnt_result*>(obj);
	nfs_reply_reader r(slot, p);
	res->status = static_cast<int>(r.word());
	if (r.bad)
		return -EIO;
	if (res->status)
		return 0;
	u32 len = r.word();
	// Version 3 handles vary in length, so the server's length is bounded before it sizes the
	// copy: 64 passes, 0 and 65 give -EIO.
	if (r.bad || len == 0 || len > NFS3_FHSIZE)
		return -EIO;
	const u8* b = r.bytes(len);
	if (!b)
		return -EIO;
	res->fh->size = static_cast<u16>(len);
	memcpy(res->fh->data, b, len);
	return 0;
}

// Indexed by procedure number, hence the empty entry 0.
rpc_procedure_entry mnt_procedures[2] = {
	{},
	{ MOUNTPROC_MNT, enc_dirpath, dec_fhstatus, MNT_DIRPATH_SZ, MNT_FHSTATUS_SZ, 0, 0, 1, "MOUNT" },
};
rpc_procedure_entry mnt3_procedures[2] = {
	{},
	{ MOUNTPROC_MNT, enc_dirpath, dec_mountres3, MNT_DIRPATH_SZ, MNT_MOUNTRES3_SZ, 0, 0, 1, "MOUNT" },
};
const rpc_version_entry mnt_version1 = { 1, 2, mnt_procedures };
const rpc_version_entry mnt_version3 = { 3, 2, mnt3_procedures };
// Indexed by protocol version; the null slots are versions 0 and 2.
const rpc_version_entry* const mnt_versions[] = { nullptr, &mnt_version1, nullptr, &mnt_version3 };
rpc_program_stats mnt_stats = { &nfs_mnt_program, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

} // namespace

const rpc_program_entry nfs_mnt_program = { "mount", NFS_MNT_PROGRAM, 4, mnt_versions, &mnt_stats, nullptr };

int nfs_mnt_request(nfs_mount_request* req)
{
	nfs_trace(NFSDBG_MOUNT, "NFS: sending MNT request for %s:%s\n", req->hostname ? req->hostname : "server",
		req->dirpath);
	rpc_client_args args = {};
	args.protocol = req->protocol;
	args.address = reinterpret_cast<sockaddr*>(req->address);
	args.addrsize = req->address_len;
	args.servername = req->hostname;
	args.program = &nfs_mnt_program;
	args.version = req->version;
	args.authflavor = RPC_AUTH_UNIX;
	if (req->noresvport)
		args.flags |= RPC_CLNT_CREATE_NONPRIVPORT;
	rpc_client* clnt = rpc_create(&args);
	if (IS_ERR(clnt)) {
		int status = static_cast<int>(PTR_ERR(clnt));
		nfs_trace(NFSDBG_MOUNT, "NFS: failed to create RPC client, status=%d\n", status);
		return status;
	}
	// The result points at the caller's handle, so the decoder writes straight into it.
	nfs_mnt_result res = { req->fh, 0 };
	const rpc_procedure_entry* p = req->version == 3 ? &mnt3_procedures[MOUNTPROC_MNT] : &mnt_procedures[MOUNTPROC_MNT];
	// The cast is harmless because enc_dirpath only reads the path.
	rpc_call_message msg = { p, const_cast<char*>(req->dirpath), &res, nullptr };
	int status = rpc_call_sync(clnt, &msg, 0);
	// Shut down before the status is examined, so every return below leaves no client behind.
	rpc_shutdown_client(clnt);
	if (status < 0) {
		nfs_trace(NFSDBG_MOUNT, "NFS: failed to start MNT request, status=%d\n", status);
		return status;
	}
	if (res.status) {
		nfs_trace(NFSDBG_MOUNT, "NFS: MNT server returned result %d\n", res.status);
		return nfs_stat_to_errno(res.status);
	}
	nfs_trace(NFSDBG_MOUNT, "NFS: MNT request succeeded\n");
	return 0;
}
