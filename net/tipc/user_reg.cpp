// The registry of native TIPC users: identifiers 1..64 handed out from the
// top, each with an optional mode callback and the list of the user's
// ports, which are deleted when the user detaches.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/tipc_addr.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/slab.h>

// Keeps native users in one table and threads the free entries into a list through their next
// fields, so attaching pops an identifier and detaching pushes it back. Ports join and leave the
// list of the user they name, and a detach empties that list and deletes what was on it. Mode
// callbacks go through tipc_k_signal on start and attach but are called directly on stop. One
// spinlock, taken with soft interrupts off, covers changes to both kinds of list.
int tipc_user_count;

namespace {

struct tipc_user {
	int next;                   // next free identifier; -1 while in use
	tipc_mode_event callback;
	void* usr_handle;
	list_head ports;
};

// Indexed by identifier. Entry 0 is never handed out, because 0 ends the free list and also means
// "no user" in a port.
tipc_user* users;
u32 next_free_user = TIPC_MAX_USERS + 1;
spinlock_t reg_lock;

int reg_init()
{
	bh_guard bh;
	spin_guard g(&reg_lock);
	if (users)
		return 0;
	users = kzalloc_array<tipc_user>(TIPC_MAX_USERS + 1, GFP_ATOMIC);
	if (!users)
		return -ENOMEM;
	// Each entry names the one below: the first attach gets 64, the next 63, and entry 1 ends the
	// list with 0.
	for (u32 i = 1; i <= TIPC_MAX_USERS; i++)
		users[i].next = i - 1;
	next_free_user = TIPC_MAX_USERS;
	return 0;
}

void reg_callback(unsigned long user)
{
	tipc_mode_event cb;
	void* arg;
	{
		bh_guard bh;
		spin_guard g(&reg_lock);
		if (!users)
			return;
		cb = users[user].callback;
		arg = users[user].usr_handle;
	}
	// Called with reg_lock dropped, so the callback may itself attach or detach.
	if (cb)
		cb(arg, tipc_mode, tipc_own_addr);
}

} // namespace

int tipc_reg_start()
{
	if (int res = reg_init())
		return res;
	for (u32 u = 1; u <= TIPC_MAX_USERS; u++)
		if (users[u].callback)
			(void)tipc_k_signal(reg_callback, u);
	return 0;
}

void tipc_reg_stop()
{
	if (!users)
		return;
	for (u32 id = 1; id <= TIPC_MAX_USERS; id++)
		if (users[id].callback)
			reg_callback(id);
	kfree(users);
	users = nullptr;
}

int tipc_attach(u32* userid, tipc_mode_event cb, void* usr_handle)
{
	// Before the network runs, only a user with a callback may attach, since tipc_reg_start will
	// notify it later.
	if (tipc_mode == TIPC_NOT_RUNNING && !cb)
		return -ENOPROTOOPT;
	if (!users)
		if (int res = reg_init())
			return res;
	u32 id;
	{
		bh_guard bh;
		spin_guard g(&reg_lock);
		if (!next_free_user)
			return -EBUSY;
		id = next_free_user;
		tipc_user* u = &users[id];
		next_free_user = u->next;
		u->next = -1;
		u->callback = cb;
		u->usr_handle = usr_handle;
		INIT_LIST_HEAD(&u->ports);
		tipc_user_count++;
	}
	*userid = id;
	if (cb && tipc_mode != TIPC_NOT_RUNNING)
		(void)tipc_k_signal(reg_callback, id);
	return 0;
}

void tipc_detach(u32 userid)
{
	if (userid == 0 || userid > TIPC_MAX_USERS)
		return;
	list_head ports_temp;
	INIT_LIST_HEAD(&ports_temp);
	{
		bh_guard bh;
		spin_guard g(&reg_lock);
		// Refuses a second detach, which would put the identifier on the free list twice.
		if (!users || users[userid].next != -1)
			return;
		tipc_user* u = &users[userid];
		u->callback = nullptr;
		// Moved to a private list so that the deletions run without reg_lock, which
		// tipc_reg_remove_port takes.
		list_splice_init(&u->ports, &ports_temp);
		u->next = next_free_user;
		next_free_user = userid;
		tipc_user_count--;
	}
	while (!list_empty(&ports_temp)) {
		tipc_user_port* up = list_first_entry(&ports_temp, &tipc_user_port::uport_list);
		list_del_init(&up->uport_list);
		// The port's deletion unlinks it from a list: give it its own.
		tipc_deleteport(up->ref);
	}
}

int tipc_reg_add_port(tipc_user_port* up)
{
	if (up->user_ref == 0)
		return 0;
	if (up->user_ref > TIPC_MAX_USERS)
		return -EINVAL;
	if (tipc_mode == TIPC_NOT_RUNNING || !users)
		return -ENOPROTOOPT;
	bh_guard bh;
	spin_guard g(&reg_lock);
	list_add(&up->uport_list, &users[up->user_ref].ports);
	return 0;
}

int tipc_reg_remove_port(tipc_user_port* up)
{
	if (up->user_ref == 0)
		return 0;
	if (up->user_ref > TIPC_MAX_USERS)
		return -EINVAL;
	if (!users)
		return -ENOPROTOOPT;
	bh_guard bh;
	spin_guard g(&reg_lock);
	list_del_init(&up->uport_list);
	return 0;
}
