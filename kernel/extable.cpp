// Which addresses are kernel code, for the stack-trace walker.
#include <asm/setup.h>
#include <zuvex/extable.h>
#include <zuvex/module.h>
#include <zuvex/start.h>

// Tests an address against the core kernel's text first and asks the module lookup only when that
// fails.
bool is_core_kernel_text(unsigned long addr)
{
	if (addr >= reinterpret_cast<unsigned long>(_text) && addr <= reinterpret_cast<unsigned long>(_etext))
		return true;
	// Init text counts only while system_state is 0; its end is exclusive, unlike _etext.
	return system_state == 0 && addr >= reinterpret_cast<unsigned long>(_sinittext) &&
		addr < reinterpret_cast<unsigned long>(_einittext);
}

bool is_kernel_text_address(unsigned long addr)
{
	if (is_core_kernel_text(addr))
		return true;
	return module_text_address_known(addr);
}
