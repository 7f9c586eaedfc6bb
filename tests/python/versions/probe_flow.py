"""Control flow of every kind the four versions share: nested functions
and closures, decorators, class bodies, generators and generator
expressions, try/finally with return, for/else and while/else, break and
continue, exec and eval, recursion."""


def decorate(function):
    def wrapper(*args):
        return function(*args) + 1
    return wrapper


@decorate
def decorated(x):
    return x * 2


def closure(n):
    def inner(m):
        return n + m
    return inner


class Counter(object):
    start = 10

    def __init__(self):
        self.value = self.start

    def bump(self, by):
        self.value = self.value + by
        return self.value


class OldStyle:
    def method(self):
        return 'old'


def finally_return():
    try:
        return 'body'
    finally:
        marker = 1


def loops():
    found = None
    for i in range(5):
        if i == 1:
            continue
        if i == 3:
            found = i
            break
    else:
        found = -1
    n = 0
    while n < 2:
        n = n + 1
    else:
        n = n * 10
    return found, n


def gen_expression():
    total = sum(x * x for x in range(4))
    squares = [x * x for x in range(3)]
    return total, squares


def generator_with_handler():
    # 2.4 allows no yield inside try/finally.
    try:
        yield 1
        yield 2
    except KeyError:
        pass


def use_generators():
    result = []
    for value in generator_with_handler():
        result.append(value)
    return result


def dynamic():
    namespace = {}
    exec 'a = 1\nb = a + 1' in namespace
    return eval('b * 3', namespace)


def factorial(n):
    if n <= 1:
        return 1
    return n * factorial(n - 1)


def exception_in_generator():
    def failing():
        yield 1
        raise ValueError('in generator')
    try:
        for item in failing():
            pass
    except ValueError:
        return 'caught from generator'


def main():
    counter = Counter()
    counter.bump(5)
    return [decorated(3), closure(1)(2), counter.value, OldStyle().method(),
            finally_return(), loops(), gen_expression(), use_generators(),
            dynamic(), factorial(4), exception_in_generator()]
