// The call steps of an RPC task: slot, credential, buffers, port lookup,
// connect, encode and transmit, reply status and decoding, with the retry
// and timeout decisions of each step.
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>

namespace {

// The steps form a state machine: a step reads the result left in task->status by the one before
// and stores its successor in task->action, usually before starting work that may finish later. A
// normal call runs from call_start through reserve, allocate, bind, connect, transmit and status
// to call_decode, with a detour through call_refresh when the credential is not current. Failures
// lead back to an earlier step, often by way of call_timeout, or to rpc_exit, which ends the call.
// Steps name both earlier and later ones, so they are declared up front.
void call_reserveresult(rpc_task* task);
void call_refresh(rpc_task* task);
void call_refreshresult(rpc_task* task);
void call_allocate(rpc_task* task);
void call_bind(rpc_task* task);
void call_bind_status(rpc_task* task);
void call_connect(rpc_task* task);
void call_connect_status(rpc_task* task);
void call_transmit(rpc_task* task);
void call_after_transmit(rpc_task* task);
void call_status(rpc_task* task);
void call_timeout(rpc_task* task);
void call_decode(rpc_task* task);
void call_reserve(rpc_task* task);

// Overrides whatever successor a step has already chosen, so the caller must not set action or
// status afterwards.
void rpc_exit(rpc_task* task, int status)
{
	task->status = status;
	task->action = rpc_exit_task;
}

void trace_step(rpc_task* task, const char* step)
{
	rpc_trace(RPCDBG_CALL, "RPC: %5u %s (status %d)\n", task->pid, step, task->status);
}

const char* proc_name(const rpc_task* task)
{
	const rpc_procedure_entry* proc = task->msg.procedure;
	if (!proc)
		return "no proc";
	return proc->name ? proc->name : "NULL";
}

void call_reserve(rpc_task* task)
{
	trace_step(task, "call_reserve");
	// The credential is checked before a slot is taken. The detour through call_refresh comes back
	// here and is checked again.
	if (!rpcauth_cred_is_current(task)) {
		task->action = call_refresh;
		return;
	}
	// Both fields are set before the reservation starts, because its result arrives in
	// task->status and a later store would wipe it out.
	task->status = 0;
	task->action = call_reserveresult;
	xprt_slot_reserve(task);
}

void call_reserveresult(rpc_task* task)
{
	int status = task->status;
	trace_step(task, "call_reserveresult");
	task->status = 0;
	// Success needs a non-negative status and a slot; a status of 0 without a slot still ends the
	// call with -EIO.
	if (status >= 0) {
		if (task->slot) {
			task->action = call_allocate;
			return;
		}
		printk(KERN_ERR "%s: status=%d, but no request slot, exiting\n", "call_reserveresult", status);
		rpc_exit(task, -EIO);
		return;
	}
	// A slot attached despite the error is given back first, so neither the retry nor the exit
	// keeps hold of it.
	if (task->slot) {
		printk(KERN_ERR "%s: status=%d, request allocated anyway\n", "call_reserveresult", status);
		xprt_slot_release(task);
	}
	switch (status) {
	case -EAGAIN:
		task->action = call_reserve;
		return;
	// -EIO ends the call without a message of its own; unknown errors are logged first, and both
	// keep their own code as the final status.
	case -EIO:
		break;
	default:
		printk(KERN_ERR "%s: unrecognized error %d, exiting\n", "call_reserveresult", status);
		break;
	}
	rpc_exit(task, status);
}

void call_refresh(rpc_task* task)
{
	trace_step(task, "call_refresh");
	task->action = call_refreshresult;
	task->status = 0;
	task->client->stats->rpcauthrefresh++;
	// The return value can be dropped because call_refreshresult judges by task->status and by
	// whether the credential is now current.
	int ignored = rpcauth_cred_refresh(task);
	(void)ignored;
}

void call_refreshresult(rpc_task* task)
{
	int status = task->status;
	trace_step(task, "call_refreshresult");
	task->status = 0;
	task->action = call_reserve;
	// A status of 0 is not enough: if the credential is still not current, the task waits and
	// refreshes again.
	if (status >= 0 && rpcauth_cred_is_current(task))
		return;
	if (status == -EACCES) {
		rpc_exit(task, -EACCES);
		return;
	}
	// Only -EACCES ends the call in this step. A timed-out refresh has already waited, so it is
	// repeated without the extra delay.
	task->action = call_refresh;
	if (status != -ETIMEDOUT)
		rpc_delay(task, 3000);
}

void call_allocate(rpc_task* task)
{
	unsigned slack = task->client->auth->cslack;
	rpc_request_slot* req = task->slot;
	rpc_xprt* xprt = task->client->xprt;
	const rpc_procedure_entry* proc = task->msg.procedure;
	trace_step(task, "call_allocate");
	task->status = 0;
	task->action = call_bind;
	// A slot that already has its buffer, as on a repeated pass, keeps it.
	if (req->buffer)
		return;
	// Sizes are added up in XDR words and shifted into bytes: 10 more words of arglen add 40
	// bytes. The slack counts twice for the call, which carries a credential and a verifier, and
	// once for the reply, which carries only a verifier.
	req->callsize = (RPC_CALLHDRSIZE + (slack << 1) + proc->arglen) << 2;
	req->rcvsize = (RPC_REPHDRSIZE + slack + proc->replen) << 2;
	// One allocation serves both directions; rpc_xdr_encode places the reply area callsize bytes
	// into it.
	req->buffer = xprt->ops->buf_alloc(task, req->callsize + req->rcvsize);
	if (req->buffer)
		return;
	rpc_trace(RPCDBG_CALL, "RPC: %5u rpc_buffer allocation failed\n", task->pid);
	// An async task keeps trying for memory, while a synchronous one gives up with -ERESTARTSYS
	// once a signal is pending.
	if (rpc_is_async(task) || !signal_pending(current)) {
		task->action = call_allocate;
		rpc_delay(task, 62);   // a sixteenth of a second
		return;
	}
	rpc_exit(task, -ERESTARTSYS);
}

// Leaves buf->len at 0 while head and buflen get the full capacity. In a send buffer, that zero
// means nothing is encoded yet.
void xdr_buf_setup(xdr_buf* buf, void* start, size_t len)
{
	memset(buf, 0, sizeof(*buf));
	buf->head = { start, static_cast<u32>(len) };
	buf->buflen = static_cast<u32>(len);
}

// Writes six fixed words after tsh_size words left free at the front, then the credential. With
// tsh_size 1 the xid is at byte 4 and the credential starts at byte 28. Returns null if the
// credential cannot be marshalled.
xdr_word* rpc_encode_header(rpc_task* task)
{
	rpc_client* clnt = task->client;
	rpc_request_slot* req = task->slot;
	auto* base = static_cast<xdr_word*>(req->snd_buf.head.base);
	xdr_word* p = base + clnt->xprt->tsh_size;
	*p++ = req->xid;   // opaque to the server: the counter's bytes as stored
	*p++ = htonl(RPC_CALL);
	*p++ = htonl(RPC_VERSION);
	*p++ = htonl(clnt->prog);
	*p++ = htonl(clnt->vers);
	*p++ = htonl(task->msg.procedure->proc);
	p = rpcauth_cred_marshal(task, p);
	if (p)
		rpc_xdr_end_send(req, p);
	return p;
}

void rpc_xdr_encode(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	trace_step(task, "rpc_xdr_encode");
	// Both buffers are reset on each encoding, so a retransmission inherits no lengths from the
	// previous attempt.
	xdr_buf_setup(&req->snd_buf, req->buffer, req->callsize);
	xdr_buf_setup(&req->rcv_buf, static_cast<u8*>(req->buffer) + req->callsize, req->rcvsize);
	xdr_word* p = rpc_encode_header(task);
	if (!p) {
		printk(KERN_INFO "RPC: couldn't encode RPC header, exit EIO\n");
		rpc_exit(task, -EIO);
		return;
	}
	// Without an encoder the message is the header alone. Its length was already recorded by
	// rpc_encode_header, and task->status is still the 0 that call_transmit checked.
	kxdrproc_t encode = task->msg.procedure->encode;
	if (!encode)
		return;
	task->status = rpcauth_wrap_args(task, encode, req, p, task->msg.argp);
}

void call_bind(rpc_task* task)
{
	rpc_xprt* xprt = task->client->xprt;
	trace_step(task, "call_bind");
	task->action = call_connect;
	// A transport with a known port goes straight on to connect. Otherwise the lookup reports
	// through task->status, which call_bind_status reads.
	if (!xprt_bound(xprt)) {
		task->action = call_bind_status;
		task->timeout = xprt->bind_timeout;
		xprt->ops->rpcbind(task);
	}
}

void call_bind_status(rpc_task* task)
{
	// Final status for errors that do not choose their own: an unknown lookup error ends the call
	// as -EIO, not as its own code.
	int status = -EIO;
	if (task->status >= 0) {
		trace_step(task, "call_bind_status");
		task->status = 0;
		task->action = call_connect;
		return;
	}
	switch (task->status) {
	case -ENOMEM:
		rpc_trace(RPCDBG_CALL, "RPC: %5u rpcbind out of memory\n", task->pid);
		rpc_delay(task, 250);
		goto retry_timeout;
	case -EACCES:
		rpc_trace(RPCDBG_CALL, "RPC: %5u remote rpcbind: RPC program/version unavailable\n", task->pid);
		// A ping of an unregistered program fails at once.
		if (task->msg.procedure->proc == 0) {
			status = -EOPNOTSUPP;
			break;
		}
		rpc_delay(task, 3000);
		goto retry_timeout;
	case -ETIMEDOUT:
		rpc_trace(RPCDBG_CALL, "RPC: %5u rpcbind request timed out\n", task->pid);
		goto retry_timeout;
	case -EPFNOSUPPORT:
		rpc_trace(RPCDBG_CALL, "RPC: %5u remote rpcbind service unavailable\n", task->pid);
		break;
	// Goes straight back to call_bind without passing call_timeout, so this retry does not count
	// as a timeout.
	case -EPROTONOSUPPORT:
		rpc_trace(RPCDBG_CALL, "RPC: %5u remote rpcbind version unavailable, retrying\n", task->pid);
		task->status = 0;
		task->action = call_bind;
		return;
	default:
		rpc_trace(RPCDBG_CALL, "RPC: %5u unrecognized rpcbind error (%d)\n", task->pid, -task->status);
		break;
	}
	rpc_exit(task, status);
	return;
retry_timeout:
	// task->status is still negative here; call_timeout clears it or replaces it on exit.
	task->action = call_timeout;
}

void call_connect(rpc_task* task)
{
	rpc_xprt* xprt = task->client->xprt;
	rpc_trace(RPCDBG_CALL, "RPC: %5u call_connect xprt %pt %s connected\n", task->pid, xprt,
		xprt_connected(xprt) ? "is" : "is not");
	task->action = call_transmit;
	if (!xprt_connected(xprt)) {
		task->action = call_connect_status;
		// With an error already pending no connect is started, and call_connect_status handles
		// that error instead.
		if (task->status < 0)
			return;
		xprt_connect(task);
	}
}

void call_connect_status(rpc_task* task)
{
	rpc_client* clnt = task->client;
	int status = task->status;
	trace_step(task, "call_connect_status");
	task->status = 0;
	if (status >= 0) {
		clnt->stats->netreconn++;
		task->action = call_transmit;
		return;
	}
	// Applies to every failure, including those that end the call below.
	rpc_force_rebind(clnt);
	switch (status) {
	case -ENOTCONN:
	case -EAGAIN:
		task->action = call_bind;
		// A hard task goes back to call_bind at once. A soft one falls through, so -ENOTCONN
		// replaces call_bind with call_timeout, where a major timeout can end the call.
		if (!rpc_is_soft(task))
			return;
		[[fallthrough]];
	case -ETIMEDOUT:
		task->action = call_timeout;
		return;
	}
	rpc_exit(task, -EIO);
}

void call_transmit(rpc_task* task)
{
	trace_step(task, "call_transmit");
	task->action = call_status;
	// An error left by an earlier step is passed to call_status without sending.
	if (task->status < 0)
		return;
	task->status = xprt_prepare_transmit(task);
	if (task->status != 0)
		return;
	// Chosen only once the transport is prepared: if the send then fails, call_after_transmit runs
	// as the next step and does the cleanup.
	task->action = call_after_transmit;
	rpc_request_slot* req = task->slot;
	// A zero length means the message must be encoded. After -EAGAIN from the transport the length
	// is kept, so a message sent in part, say 100 of 300 bytes, resumes with the same bytes
	// instead of being built anew.
	if (req->snd_buf.len == 0) {
		rpc_xdr_encode(task);
		if (task->status != 0) {
			if (task->status == -EAGAIN)
				rpc_delay(task, 62);
			else
				rpc_exit(task, task->status);
			return;
		}
	}
	xprt_transmit(task);
	if (task->status < 0)
		return;
	// Called directly on success so that the write lock is given up now and not only after the
	// wait for the reply. It also sets action to call_status, so the reply-less case below must
	// override action after this call.
	call_after_transmit(task);
	if (task->msg.procedure->decode)
		return;
	// No reply expected: the call is complete once sent.
	task->action = rpc_exit_task;
	// No reply will come to wake the task, so it is taken off the pending queue here.
	rpc_wake_up_queued_task(&task->client->xprt->pending, task);
}

void call_after_transmit(rpc_task* task)
{
	task->action = call_status;
	if (task->status == -EAGAIN)
		return;   // waiting for socket space, the write lock kept
	xprt_write_done(task);
	if (task->slot)
		task->slot->snd_buf.len = 0;   // a retransmission encodes again
}

void call_status(rpc_task* task)
{
	rpc_client* clnt = task->client;
	rpc_request_slot* req = task->slot;
	// A reply that has arrived outweighs an error in task->status: with received 120, bytes_sent 0
	// and status -ETIMEDOUT, the status becomes 120 and the reply is decoded.
	if (req && req->received > 0 && !req->bytes_sent)
		task->status = req->received;
	trace_step(task, "call_status");
	int status = task->status;
	if (status >= 0) {
		task->action = call_decode;
		return;
	}
	// Cleared so the retry steps start without an old error; the exits below set it again from the
	// local copy.
	task->status = 0;
	switch (status) {
	case -EHOSTDOWN:
	case -EHOSTUNREACH:
	case -ENETUNREACH:
		// An unreachable host gets a pause first and then counts as a timeout.
		rpc_delay(task, 3000);
		[[fallthrough]];
	case -ETIMEDOUT:
		task->action = call_timeout;
		// The cookie limits the disconnect to the connection this request used; one made since
		// then is left alone.
		if (clnt->discrtry && req)
			xprt_disconnect_if_same(clnt->xprt, req->connect_cookie);
		break;
	case -ECONNREFUSED:
	case -ENOTCONN:
		rpc_force_rebind(clnt);
		task->action = call_bind;
		break;
	case -EAGAIN:
		task->action = call_transmit;
		break;
	case -EIO:
		rpc_exit(task, status);
		break;
	default:
		if (clnt->chatty)
			printk("%s: RPC call returned error %d\n", clnt->protname, -status);
		rpc_exit(task, status);
	}
}

void call_timeout(rpc_task* task)
{
	rpc_client* clnt = task->client;
	// Zero means a minor timeout, which only leads to a retransmission. Anything else is a major
	// one, which ends a soft task with -EIO and makes a hard task rebind and renew its credential.
	if (xprt_adjust_timeout(task->slot) == 0) {
		rpc_trace(RPCDBG_CALL, "RPC: %5u call_timeout (minor)\n", task->pid);
	} else {
		rpc_trace(RPCDBG_CALL, "RPC: %5u call_timeout (major)\n", task->pid);
		task->timeouts++;
		if (rpc_is_soft(task)) {
			if (clnt->chatty)
				printk(KERN_NOTICE "%s: server %s not responding, timed out\n", clnt->protname, clnt->server);
			rpc_exit(task, -EIO);
			return;
		}
		// The flag keeps the message to one per outage; call_decode clears it when a reply
		// arrives.
		if (!(task->flags & RPC_CALL_MAJORSEEN)) {
			task->flags |= RPC_CALL_MAJORSEEN;
			if (clnt->chatty)
				printk(KERN_NOTICE "%s: server %s not responding, still trying\n", clnt->protname, clnt->server);
		}
		rpc_force_rebind(clnt);
		rpcauth_cred_invalidate(task);
	}
	clnt->stats->rpcretrans++;
	task->action = call_bind;
	// Without this, call_connect would see the old error and skip the connect.
	task->status = 0;
}

// Must differ from every error rpc_verify_header exits with. call_decode takes this value as a
// retry and resets task->status to 0, which would lose the error of a finished call.
constexpr long RPC_VERIFY_RETRY = -EAGAIN;

// The position after the accept status, or an error pointer: RETRY when the
// call goes round again, another error when the task has exited.
xdr_word* rpc_verify_header(rpc_task* task)
{
	constexpr const char* fn = "rpc_verify_header";
	rpc_client* clnt = task->client;
	rpc_request_slot* req = task->slot;
	xdr_segment* iov = &req->rcv_buf.head;
	auto* base = static_cast<xdr_word*>(iov->base);
	xdr_word* p = base;
	u32 total = req->rcv_buf.len >> 2;   // whole words received
	// Holds for the authentication rejections below that have no retries left; other exits set
	// their own error.
	int error = -EACCES;
	u32 n;
	if ((req->rcv_buf.len & 3) != 0) {
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: XDR representation not a multiple of 4 bytes: 0x%x\n", task->pid, fn,
			req->rcv_buf.len);
		error = -EIO;
		goto out_err;
	}
	// Each further word is checked against total before it is read. Three words cover the xid,
	// message type and reply status; a rejection needs a fourth for its reason, and an
	// authentication error a fifth. A 16-byte authentication error therefore counts as truncated.
	if (total < 3)
		goto out_overflow;
	p += 1;   // the xid, matched by the transport
	if ((n = ntohl(*p++)) != RPC_REPLY) {
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: not an RPC reply: %x\n", task->pid, fn, n);
		goto out_garbage;
	}
	if ((n = ntohl(*p++)) != RPC_MSG_ACCEPTED) {
		if (total < 4)
			goto out_overflow;
		switch ((n = ntohl(*p++))) {
		case RPC_AUTH_ERROR:
			break;
		case RPC_MISMATCH:
			rpc_trace(RPCDBG_CALL, "RPC: %5u %s: RPC call version mismatch!\n", task->pid, fn);
			error = -EPROTONOSUPPORT;
			goto out_err;
		default:
			rpc_trace(RPCDBG_CALL, "RPC: %5u %s: RPC call rejected, unknown error: %x\n", task->pid, fn, n);
			goto out_eio;
		}
		if (total < 5)
			goto out_overflow;
		switch ((n = ntohl(*p++))) {
		case RPC_AUTH_REJECTEDCRED:
		case RPC_AUTH_REJECTEDVERF:
		case RPCSEC_GSS_CREDPROBLEM:
		case RPCSEC_GSS_CTXPROBLEM:
			// The counter bounds the refreshes: at zero the call ends with -EACCES.
			if (!task->cred_retries)
				break;
			task->cred_retries--;
			rpc_trace(RPCDBG_CALL, "RPC: %5u %s: retry stale creds\n", task->pid, fn);
			rpcauth_cred_invalidate(task);
			// A new slot, so the retry carries a new xid.
			xprt_slot_release(task);
			task->action = call_refresh;
			return ERR_PTR<xdr_word>(RPC_VERIFY_RETRY);
		case RPC_AUTH_BADCRED:
		case RPC_AUTH_BADVERF:
			// Unlike stale credentials, this retry keeps the slot and credential and only sends
			// again.
			if (!task->garbage_retries)
				break;
			task->garbage_retries--;
			rpc_trace(RPCDBG_CALL, "RPC: %5u %s: retry garbled creds\n", task->pid, fn);
			task->action = call_bind;
			return ERR_PTR<xdr_word>(RPC_VERIFY_RETRY);
		case RPC_AUTH_TOOWEAK:
			printk(KERN_NOTICE "RPC: server %s requires stronger authentication.\n", clnt->server);
			break;
		default:
			rpc_trace(RPCDBG_CALL, "RPC: %5u %s: unknown auth error: %x\n", task->pid, fn, n);
			error = -EIO;
		}
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: call rejected %d\n", task->pid, fn, n);
		goto out_err;
	}
	// The verifier's flavour and length words, then its body and the
	// accept status must all lie inside what was received: the flavour
	// reads them, and a lying length must not move the reader past the data.
	if (total < 5)
		goto out_overflow;
	{
		xdr_word* verf = p;
		// The length is in bytes and the body is padded to whole words, so 5 bytes take 2 words.
		u32 verf_words = xdr_quadlen(ntohl(verf[1]));
		// The verifier starts at word 3 and has two leading words. A length of 8 needs 3 + 2 + 2 =
		// 7 words, so a reply of 6 is truncated. Both ways out of this block end in out_garbage
		// and differ only in the trace.
		if (verf_words > total || static_cast<u32>(verf - base) + 2 + verf_words > total) {
			// Let the flavour judge an absurd length first (its message).
			if (ntohl(verf[1]) > UNX_MAX_VERF && !rpcauth_verf_check(task, p)) {
				rpc_trace(RPCDBG_CALL, "RPC: %5u %s: auth check failed\n", task->pid, fn);
				goto out_garbage;
			}
			goto out_overflow;
		}
	}
	if (!(p = rpcauth_verf_check(task, p))) {
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: auth check failed\n", task->pid, fn);
		goto out_garbage;
	}
	// One word must remain for the accept status. After an empty verifier p is at word 5, so a
	// reply of 5 words is truncated and one of 6 is enough.
	if (static_cast<u32>(p - base) >= total)
		goto out_overflow;
	switch ((n = ntohl(*p++))) {
	case RPC_SUCCESS:
		return p;
	case RPC_PROG_UNAVAIL:
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: program %u is unsupported by server %s\n", task->pid, fn, clnt->prog,
			clnt->server);
		error = -EPFNOSUPPORT;
		goto out_err;
	case RPC_PROG_MISMATCH:
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: program %u, version %u unsupported by server %s\n", task->pid, fn,
			clnt->prog, clnt->vers, clnt->server);
		error = -EPROTONOSUPPORT;
		goto out_err;
	case RPC_PROC_UNAVAIL:
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: proc %s unsupported by program %u, version %u on server %s\n",
			task->pid, fn, proc_name(task), clnt->prog, clnt->vers, clnt->server);
		error = -EOPNOTSUPP;
		goto out_err;
	case RPC_GARBAGE_ARGS:
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: server saw garbage\n", task->pid, fn);
		break;
	default:
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: server accept status: %x\n", task->pid, fn, n);
		break;
	}
// Shared by truncated, malformed and refused-as-garbage replies. With garbage_retries at 2, two
// such replies are retried and the third ends the call with -EIO; the counter is shared with the
// garbled credential case above.
out_garbage:
	clnt->stats->rpcgarbage++;
	if (task->garbage_retries) {
		task->garbage_retries--;
		rpc_trace(RPCDBG_CALL, "RPC: %5u %s: retrying\n", task->pid, fn);
		task->action = call_bind;
		return ERR_PTR<xdr_word>(RPC_VERIFY_RETRY);
	}
out_eio:
	error = -EIO;
out_err:
	rpc_exit(task, error);
	rpc_trace(RPCDBG_CALL, "RPC: %5u %s: call failed with error %d\n", task->pid, fn, error);
	return ERR_PTR<xdr_word>(error);
out_overflow:
	rpc_trace(RPCDBG_CALL, "RPC: %5u %s: server reply was truncated.\n", task->pid, fn);
	goto out_garbage;
}

void call_decode(rpc_task* task)
{
	rpc_client* clnt = task->client;
	rpc_request_slot* req = task->slot;
	rpc_trace(RPCDBG_CALL, "RPC: %5u call_decode (status %d)\n", task->pid, task->status);
	// Cleared on any reply, so a later outage is announced again.
	if (task->flags & RPC_CALL_MAJORSEEN) {
		if (clnt->chatty)
			printk(KERN_NOTICE "%s: server %s OK\n", clnt->protname, clnt->server);
		task->flags &= static_cast<u16>(~RPC_CALL_MAJORSEEN);
	}
	// Keeps the reads of the receive buffer below from moving ahead of the reads that showed a
	// reply had arrived.
	__sync_synchronize();
	// Only the length should differ between the two buffers at this point; the check below warns
	// if anything else does.
	req->rcv_buf.len = req->private_buf.len;
	WARN_ON(memcmp(&req->rcv_buf, &req->private_buf, sizeof(req->rcv_buf)) != 0);
	// 12 bytes are the three words rpc_verify_header needs at least. A shorter reply makes a hard
	// task send again at once, while a soft one goes through call_timeout, so its retries are
	// limited.
	if (req->rcv_buf.len < 12) {
		if (!rpc_is_soft(task)) {
			task->action = call_bind;
			clnt->stats->rpcretrans++;
		} else {
			rpc_trace(RPCDBG_CALL, "RPC:       %s: too small RPC reply size (%d bytes)\n", clnt->protname,
				static_cast<int>(req->rcv_buf.len));
			task->action = call_timeout;
		}
	} else {
		xdr_word* p = rpc_verify_header(task);
		if (!IS_ERR(p)) {
			// The exit is chosen before decoding, so the decoder's result, error or not, becomes
			// the final status.
			task->action = rpc_exit_task;
			kxdrproc_t decode = task->msg.procedure->decode;
			if (decode)
				task->status = rpcauth_unwrap_result(task, decode, req, p, task->msg.resp);
			rpc_trace(RPCDBG_CALL, "RPC: %5u call_decode result %d\n", task->pid, task->status);
			return;
		}
		// For other errors rpc_exit has already set status and action, which must stay as they
		// are.
		if (PTR_ERR(p) != RPC_VERIFY_RETRY)
			return;
	}
	// Retry.
	task->status = 0;
	// The stale credential path has released the slot, so req may no longer be this task's and is
	// not touched. Otherwise received must go back to 0, or call_status would take the old reply
	// for an answer to the new transmission.
	if (task->slot == req) {
		req->received = 0;
		req->private_buf.len = 0;
		req->rcv_buf.len = 0;
		if (clnt->discrtry)
			xprt_disconnect_if_same(clnt->xprt, req->connect_cookie);
	}
}

} // namespace

// Measures from the start of the head, so the words reserved for the transport count too: p seven
// words past the base gives 28 bytes. The whole message lies in the head, so both lengths are
// equal.
void rpc_xdr_end_send(rpc_request_slot* slot, xdr_word* p)
{
	u32 len = static_cast<u32>(reinterpret_cast<u8*>(p) - static_cast<u8*>(slot->snd_buf.head.base));
	slot->snd_buf.head.len = len;
	slot->snd_buf.len = len;
}

void call_start(rpc_task* task)
{
	rpc_client* clnt = task->client;
	rpc_trace(RPCDBG_CALL, "RPC: %5u call_start %s%d proc %s (%s)\n", task->pid, clnt->protname,
		static_cast<int>(clnt->vers), proc_name(task), rpc_is_async(task) ? "async" : "sync");
	// Counted on each start, so a call restarted by rpc_restart_call counts again. msg.procedure
	// must be set by now.
	task->msg.procedure->count++;
	clnt->stats->rpccnt++;
	task->action = call_reserve;
}

void rpc_call_start(rpc_task* task) { task->action = call_start; }

// Takes the task back to the first step without running it. A killed task keeps its current
// action, so it cannot be restarted. An old status does no harm, since call_reserve or
// call_refresh clears it.
void rpc_restart_call(rpc_task* task)
{
	if (rpc_task_killed(task))
		return;
	task->action = call_start;
}
