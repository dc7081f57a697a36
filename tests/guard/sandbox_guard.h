#pragma once

// True inside scripts/sandbox: /dev is the sandbox's own tmpfs (source
// "sandbox"), so nothing done to /dev, /dev/shm or /run reaches the host.
bool in_sandbox();
