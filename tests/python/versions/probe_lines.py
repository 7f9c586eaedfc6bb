"""Statements spread over several lines, loops, calls and returns: the line
events each interpreter gives for them."""


def add(a,
        b):
    return a + b


def multi_line_statements():
    items = [1,
             2,
             3]
    table = {'a': 1,
             'b': 2}
    total = add(items[0],
                items[1])
    if (total > 1 and
            table['a'] == 1):
        total = total + 1
    text = ('abc'
            'def')
    return total, len(text)


def loops():
    count = 0
    for i in range(3):
        count = count + i
    while count > 0:
        count = count - 2
    else:
        count = -count
    return count


def nested_calls():
    return add(add(1, 2),
               add(3, 4))


def lambdas_and_generators():
    square = lambda x: x * x
    values = [square(i) for i in range(3)]
    return sum(values), list(gen(2))


def gen(n):
    i = 0
    while i < n:
        yield i
        i = i + 1


def main():
    result = [multi_line_statements(), loops(), nested_calls()]
    result.append(lambdas_and_generators())
    return result
