// Typed user pointers.  A user_ptr<T> is an address in the calling
// process's memory that holds a T: it is carried, compared, offset and
// converted like a pointer, but it has no dereference.  Its data is
// reached only through the checked copies of <zuvex/uaccess.h>
// (copy_in, copy_out, get_user, put_user, copy_to_user...), which check
// the range against the address limit and turn a fault into -EFAULT.
//
// System-call handlers take their pointer arguments as user_ptr: one
// pointer-sized, trivially copied value, so a handler's frame is the same
// as with a plain pointer.  A T* becomes one only by an explicit
// construction (user_ptr(p)): an in-kernel caller handing its own buffer
// to a handler says so where it does (and runs with the kernel's address
// limit, or the copies refuse it); the suites use ktest_kbuf.  Null
// converts implicitly: it names no memory.
#pragma once
#include <zuvex/types.h>

template <typename T>
class user_ptr {
public:
	constexpr user_ptr() = default;
	explicit constexpr user_ptr(T* p) : p_(p) {}
	constexpr user_ptr(decltype(nullptr)) {}
	// user_ptr<U> converts wherever U* converts to T* (adding const, to
	// const void).
	template <typename U>
		requires(!__is_same(U, T)) && requires(U* u, void (*f)(T*)) { f(u); }
	constexpr user_ptr(user_ptr<U> o) : p_(o.unchecked()) {}

	static user_ptr from_addr(unsigned long a) { return user_ptr(reinterpret_cast<T*>(a)); }
	unsigned long addr() const { return reinterpret_cast<unsigned long>(p_); }
	explicit operator bool() const { return p_ != nullptr; }
	friend bool operator==(user_ptr a, user_ptr b) { return a.p_ == b.p_; }

	// The element n places on (for arrays of T in user memory).
	user_ptr operator+(long n) const
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		return user_ptr(p_ + n);
	}
	// Elements from b to a, and their order: both in one user buffer
	// (a loop's cursor against its start).
	friend long operator-(user_ptr a, user_ptr b)
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		return a.p_ - b.p_;
	}
	friend bool operator<(user_ptr a, user_ptr b) { return a.p_ < b.p_; }
	friend bool operator>(user_ptr a, user_ptr b) { return a.p_ > b.p_; }
	user_ptr& operator++()
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		++p_;
		return *this;
	}
	user_ptr operator++(int)
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		user_ptr old = *this;
		++p_;
		return old;
	}
	user_ptr operator-(long n) const
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		return user_ptr(p_ - n);
	}
	user_ptr& operator--()
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		--p_;
		return *this;
	}
	user_ptr operator--(int)
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		user_ptr old = *this;
		--p_;
		return old;
	}
	user_ptr& operator+=(long n)
		requires(!__is_same(T, void) && !__is_same(T, const void))
	{
		p_ += n;
		return *this;
	}
	// The same address seen as holding another type (records read piece
	// by piece, byte buffers).
	template <typename U>
	user_ptr<U> cast() const
	{
		return user_ptr<U>(reinterpret_cast<U*>(addr()));
	}
	// The member m of the record at this address (its address only: the
	// record is not read).
	template <typename M, typename C>
		requires __is_same(T, C)
	user_ptr<M> field(M C::*m) const
	{
		return user_ptr<M>(&(p_->*m));
	}
	// The plain address, for the interfaces that still take one (file
	// operations, the byte copies); never dereference it.
	T* unchecked() const { return p_; }

private:
	T* p_ = nullptr;
};

static_assert(sizeof(user_ptr<int>) == sizeof(int*) && alignof(user_ptr<int>) == alignof(int*));
static_assert(__is_trivially_copyable(user_ptr<int>), "passed in a register slot like a pointer");
