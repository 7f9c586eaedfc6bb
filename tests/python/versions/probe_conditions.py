"""Breakpoint conditions in every kind of namespace: function locals,
arguments, globals, builtins, a class body, module code run by exec, and
an unoptimized function (one with exec)."""
LIMIT = 3


def count(n):
    total = 0
    for i in range(n):
        total = total + i
    return total


def unoptimized(code):
    exec code
    value = 5
    return value


class Body:
    members = []
    for k in range(4):
        members.append(k)


def main():
    return [count(6), unoptimized('extra = 1'), Body.members]
