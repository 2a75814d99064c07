// Test helper: the current task's effective capabilities without the ones
// named, for a scope; the set it had comes back at the end.
#pragma once
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <initializer_list>

class without_caps {
public:
	without_caps(std::initializer_list<int> caps) : old_(get_cred(current_cred()))
	{
		cred* n = prepare_creds();
		for (int c : caps)
			cap_lower(n->effective, c);
		(void)commit_creds(n);
	}
	~without_caps()
	{
		cred* n = prepare_creds();
		n->effective = old_->effective;
		(void)commit_creds(n);
		put_cred(old_);
	}
	without_caps(const without_caps&) = delete;
	without_caps& operator=(const without_caps&) = delete;

private:
	const cred* old_;
};

// Without the raw-I/O and administrator capabilities: what the device
// and SCSI suites check unprivileged callers against.
class without_privilege : public without_caps {
public:
	without_privilege() : without_caps{ CAP_SYS_RAWIO, CAP_SYS_ADMIN } {}
};
