// Client connection manager: the TCP listener, one forked client task per accepted client and
// the table of up to ten live client tasks.
#pragma once
