// Command protocol: the command frame parser, its protocol state, reply frames and the control
// pipe writer.
#pragma once
