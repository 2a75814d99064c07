// Control messages: the receiver's control buffer, the sender's level-1
// messages (passed files and credentials), and passing files to the
// receiver.
#include <zuvex/net/socket.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// On sending, scm_send fills a cookie with the caller's own credentials, and __scm_send walks the
// control block, taking a reference on each passed file and letting a credentials message replace
// those defaults. On receiving, scm_recv writes the cookie out through put_cmsg and
// scm_detach_fds, which advance msg_control and shrink msg_controllen so that messages follow one
// another. The cookie's list owns its file references until __scm_destroy drops them.
int put_cmsg(msghdr* msg, int level, int type, int len, const void* data)
{
	user_ptr<cmsghdr> cm = msg->msg_control.cast<cmsghdr>();
	if (!cm || msg->msg_controllen < sizeof(cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	int cmlen = sizeof(cmsghdr) + len;
	// A message that does not fit is cut, not refused: with a 16-byte header, len 12 and 20 bytes
	// of room, cmlen falls from 28 to 20 and 4 data bytes are copied. The header check above keeps
	// that copy length from going negative.
	if (msg->msg_controllen < static_cast<size_t>(cmlen)) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmsghdr cmhdr = { static_cast<size_t>(cmlen), level, type };
	if (copy_out(cm, cmhdr))
		return -EFAULT;
	if (copy_to_user(cm + 1, data, cmlen - sizeof(cmsghdr)))
		return -EFAULT;
	// The user's buffer may end before the alignment padding does, so the step is capped to keep
	// the unsigned msg_controllen from wrapping.
	cmlen = cmsg_align(cmlen);
	if (msg->msg_controllen < static_cast<size_t>(cmlen))
		cmlen = msg->msg_controllen;
	msg->msg_control = msg->msg_control.cast<char>() + cmlen;
	msg->msg_controllen -= cmlen;
	return 0;
}

namespace {

int scm_check_creds(const ucred* creds)
{
	const cred* c = current_cred();
	// Each id must be one the caller already has or be covered by its own capability, so
	// CAP_SETUID does not excuse a foreign gid.
	if ((creds->pid == static_cast<u32>(current->tgid) || capable(CAP_SYS_ADMIN)) &&
		((creds->uid == c->uid || creds->uid == c->euid || creds->uid == c->suid) || capable(CAP_SETUID)) &&
		((creds->gid == c->gid || creds->gid == c->egid || creds->gid == c->sgid) || capable(CAP_SETGID)))
		return 0;
	return -EPERM;
}

int scm_fp_copy(const cmsghdr* cmsg, scm_fp_list** fplp)
{
	int num = (cmsg->cmsg_len - sizeof(cmsghdr)) / sizeof(int);
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	scm_fp_list* fpl = *fplp;
	if (!fpl) {
		fpl = kmalloc_obj<scm_fp_list>(GFP_KERNEL);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
	}
	// The list may already hold files from an earlier SCM_RIGHTS message, so the limit applies to
	// the sum over the whole control block.
	if (fpl->count + num > SCM_MAX_FD)
		return -EINVAL;
	const int* fdp = reinterpret_cast<const int*>(cmsg + 1);
	for (int i = 0; i < num; i++) {
		int fd = fdp[i];
		file* f;
		if (fd < 0 || !(f = fget(fd)))
			return -EBADF;
		// The count rises with each file taken, so after a bad descriptor the list names exactly
		// the references that have to be dropped.
		fpl->fp[fpl->count++] = f;
	}
	return num;
}

} // namespace

void __scm_destroy(scm_cookie* scm)
{
	scm_fp_list* fpl = scm->fp;
	if (!fpl)
		return;
	scm->fp = nullptr;
	// Closing a passed socket frees the buffers on its queue, and their
	// lists come back here: a chain of passed sockets would recurse as
	// deep as it is long.  The outermost call releases them in turn.
	task_struct* t = current;
	if (t->scm_work_list) {
		list_add_tail(&fpl->list, t->scm_work_list);
		return;
	}
	list_head work;
	INIT_LIST_HEAD(&work);
	t->scm_work_list = &work;
	list_add_tail(&fpl->list, &work);
	while (!list_empty(&work)) {
		scm_fp_list* f = container_of(work.next, &scm_fp_list::list);
		// fput may append more lists to work, so this one is unlinked and finished on its own, and
		// the loop tests for emptiness again afterwards.
		list_del(&f->list);
		for (int i = f->count - 1; i >= 0; i--)
			fput(f->fp[i]);
		kfree(f);
	}
	// work lives in this stack frame, so the task must not keep a pointer to it after the return.
	t->scm_work_list = nullptr;
}

int __scm_send(socket*, msghdr* msg, scm_cookie* p)
{
	// The control block is a kernel copy (sys_sendmsg).
	auto* base = static_cast<char*>(msg->msg_control_copy);
	size_t total = msg->msg_controllen;
	size_t off = 0;
	int err;
	while (off + sizeof(cmsghdr) <= total) {
		auto* cmsg = reinterpret_cast<cmsghdr*>(base + off);
		err = -EINVAL;
		// The loop condition keeps total - off at least one header long. Comparing against it
		// avoids the overflow that adding off to a sender-chosen cmsg_len could cause.
		if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off)
			goto error;
		// Messages of other levels are stepped over, while an unknown type at this level fails
		// with the -EINVAL set above.
		if (cmsg->cmsg_level == SOL_SOCKET) {
			switch (cmsg->cmsg_type) {
			case SCM_RIGHTS:
				err = scm_fp_copy(cmsg, &p->fp);
				if (err < 0)
					goto error;
				break;
			case SCM_CREDENTIALS:
				if (cmsg->cmsg_len != sizeof(cmsghdr) + sizeof(ucred))
					goto error;
				memcpy(&p->creds, cmsg + 1, sizeof(ucred));
				err = scm_check_creds(&p->creds);
				if (err)
					goto error;
				break;
			default:
				goto error;
			}
		}
		off += cmsg_align(cmsg->cmsg_len);
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	// err may hold the positive file count from scm_fp_copy here, so success returns a plain 0.
	return 0;
error:
	scm_destroy(p);
	return err;
}

int scm_send(socket* so, msghdr* msg, scm_cookie* scm)
{
	const cred* c = current_cred();
	scm->creds.pid = current->tgid;
	scm->creds.uid = c->euid;
	scm->creds.gid = c->egid;
	// This must be cleared before __scm_send runs, because scm_fp_copy takes a non-null pointer
	// for a list to extend.
	scm->fp = nullptr;
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(so, msg, scm);
}

void scm_detach_fds(msghdr* msg, scm_cookie* scm)
{
	user_ptr<cmsghdr> cm = msg->msg_control.cast<cmsghdr>();
	int fdmax = 0;
	if (msg->msg_controllen > sizeof(cmsghdr))
		fdmax = (msg->msg_controllen - sizeof(cmsghdr)) / sizeof(int);
	if (fdmax > scm->fp->count)
		fdmax = scm->fp->count;
	user_ptr<int> cmfptr = (cm + 1).cast<int>();
	int i;
	for (i = 0; i < fdmax; i++) {
		int new_fd = alloc_fd(0, msg->msg_flags & MSG_CMSG_CLOEXEC ? O_CLOEXEC : 0);
		if (new_fd < 0)
			break;
		if (put_user(new_fd, cmfptr + i)) {
			put_unused_fd(new_fd);
			break;
		}
		// The new descriptor needs a reference of its own, as __scm_destroy below drops the one
		// held by the list.
		file_get(scm->fp->fp[i]);
		fd_install(new_fd, scm->fp->fp[i]);
	}
	// The header goes out last because its length depends on how many descriptors were delivered:
	// 3 files after a 16-byte header give 28. With none delivered, no message is written.
	if (i > 0) {
		int cmlen = sizeof(cmsghdr) + i * sizeof(int);
		cmsghdr hdr = { static_cast<size_t>(cmlen), SOL_SOCKET, SCM_RIGHTS };
		if (!copy_out(cm, hdr)) {
			int adv = cmsg_align(cmlen);
			if (static_cast<size_t>(adv) > msg->msg_controllen)
				adv = msg->msg_controllen;
			msg->msg_control = msg->msg_control.cast<char>() + adv;
			msg->msg_controllen -= adv;
		}
	}
	if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	__scm_destroy(scm);
}

scm_fp_list* scm_fp_dup(scm_fp_list* fpl)
{
	// The byte copy duplicates the file pointers but not their references, so each file gains one
	// for the new list.
	auto* n = static_cast<scm_fp_list*>(kmemdup(fpl, sizeof(*fpl), GFP_KERNEL));
	if (n)
		for (int i = 0; i < fpl->count; i++)
			file_get(fpl->fp[i]);
	return n;
}

void scm_recv(socket* so, msghdr* msg, scm_cookie* scm, unsigned)
{
	if (!msg->msg_control) {
		if (test_bit(SOCK_PASSCRED, &so->flags) || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	// Credentials are written first, so the file list gets whatever control space is left.
	if (test_bit(SOCK_PASSCRED, &so->flags))
		(void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(scm->creds), &scm->creds);
	if (scm->fp)
		scm_detach_fds(msg, scm);
}
