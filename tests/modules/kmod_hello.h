// The export of kmod_hello that kmod_user resolves.
#pragma once
int kmod_hello_value();
