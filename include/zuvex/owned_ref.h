// Owning references: a handle that holds one count on an object and
// drops it in its destructor, so every exit path of a caller lets the
// object go exactly once.  Move-only: a count has one owner at a time.
//
//	file_ref f = fget_ref(fd);
//	if (!f)
//		return -EBADF;
//	return vfs_fsync(f.get(), 0);
//
// The handles of each kind live beside their objects: file_ref (fs.h),
// task_ref (sched.h), pid_ref (pid.h), cred_ref (cred.h), skb_ref (net/skbuff.h).
#pragma once

template <typename T, auto Put>
class [[nodiscard]] owned_ref {
public:
	constexpr owned_ref() = default;
	constexpr owned_ref(decltype(nullptr)) {}
	// Takes over a count the caller already holds (null holds nothing).
	static owned_ref adopt(T* p)
	{
		owned_ref r;
		r.p_ = p;
		return r;
	}
	owned_ref(owned_ref&& o) : p_(o.p_) { o.p_ = nullptr; }
	owned_ref& operator=(owned_ref&& o)
	{
		if (this != &o) {
			reset();
			p_ = o.p_;
			o.p_ = nullptr;
		}
		return *this;
	}
	owned_ref(const owned_ref&) = delete;
	owned_ref& operator=(const owned_ref&) = delete;
	~owned_ref() { reset(); }

	T* get() const { return p_; }
	T* operator->() const { return p_; }
	T& operator*() const { return *p_; }
	explicit operator bool() const { return p_ != nullptr; }

	// Hands the count to the caller, who puts it (or passes it on).
	[[nodiscard]] T* release()
	{
		T* p = p_;
		p_ = nullptr;
		return p;
	}
	// A callee took the count over (it said so in its result): nothing is
	// left to put.
	void consumed() { p_ = nullptr; }
	// Drops the count now (the handle holds nothing afterwards).
	void reset()
	{
		if (T* p = p_) {
			p_ = nullptr;
			Put(p);
		}
	}

private:
	T* p_ = nullptr;
};
