"""Standard-library-heavy work: json, re and string formatting."""
import json
import re

WORD = re.compile(r'[a-z]+(\d+)')


def main(scale):
    total = 0
    for i in xrange(int(100000 * scale)):
        record = {'name': 'item%d' % i, 'values': [i, i * 2, i % 7], 'tag': 'x' * (i % 5)}
        text = json.dumps(record, sort_keys=True)
        back = json.loads(text)
        match = WORD.search(back['name'])   # HOT
        total += int(match.group(1)) + len('{0:>8}|{1:.3f}'.format(back['tag'], i / 7.0))
    return total

HOT_CONDITION = 'i < 0'
