"""Safe, bounded reprs and the children of a value as an editor's
variables view shows them.  A repr never raises (a failing __repr__
shows its error text) and never grows past its limit, so a huge or
hostile object cannot stall or break the session."""
import itertools
import types

MAX_STRING = 256          # characters of a str shown before '...'
MAX_ITEMS = 16            # items of a built-in container shown in its repr
MAX_REPR = 1024           # characters of any repr
UNPAGED_LIMIT = 300       # children returned when the client asks for all

_CONTAINERS = (list, tuple, dict, set, frozenset)


def type_name(value):
    kind = type(value)
    if kind is types.InstanceType:
        cls = value.__class__
        return '%s.%s' % (cls.__module__, cls.__name__) if cls.__module__ != '__main__' else cls.__name__
    module = getattr(kind, '__module__', None)
    name = getattr(kind, '__name__', str(kind))
    if module in (None, '__builtin__', 'exceptions', '__main__'):
        return name
    return '%s.%s' % (module, name)


def _error_text():
    import sys
    exc_type, exc_value = sys.exc_info()[:2]
    try:
        text = str(exc_value)
    except BaseException:
        text = '?'
    name = getattr(exc_type, '__name__', str(exc_type))
    return '%s: %s' % (name, text) if text else name


def _cut(text, limit):
    if len(text) > limit:
        return text[:limit] + '...'
    return text


def _item(value, limit, depth):
    try:
        return _repr(value, limit, depth)
    except BaseException:
        return '<repr failed: %s>' % _cut(_error_text(), 200)


def _repr(value, limit, depth):
    kind = type(value)
    if kind in (str, unicode):
        if len(value) > MAX_STRING:
            return repr(value[:MAX_STRING]) + '...'
        return repr(value)
    if kind in _CONTAINERS and depth < 3:
        if kind is dict:
            items = []
            for key, item in itertools.islice(value.iteritems(), MAX_ITEMS):
                items.append('%s: %s' % (_item(key, limit, depth + 1), _item(item, limit, depth + 1)))
            opening, closing = '{', '}'
        else:
            items = [_item(item, limit, depth + 1) for item in itertools.islice(value, MAX_ITEMS)]
            if kind is list:
                opening, closing = '[', ']'
            elif kind is tuple:
                opening, closing = '(', ',)' if len(value) == 1 else ')'
            elif kind is set:
                if not value:
                    return 'set()'
                opening, closing = 'set([', '])'
            else:
                if not value:
                    return 'frozenset()'
                opening, closing = 'frozenset([', '])'
        if len(value) > MAX_ITEMS:
            items.append('...')
        return _cut(opening + ', '.join(items) + closing, limit)
    if kind in _CONTAINERS:
        return '%s(len=%d)' % (kind.__name__, len(value))
    text = repr(value)
    if not isinstance(text, str):
        text = str(text)
    return _cut(text, limit)


def safe_repr(value, limit=MAX_REPR):
    """repr(value), shortened to limit characters; containers show their
    first items only; a __repr__ that raises gives its error text."""
    try:
        return _repr(value, limit, 0)
    except BaseException:
        return '<repr failed: %s>' % _cut(_error_text(), 200)


def safe_str(value, limit=MAX_REPR):
    try:
        text = value if isinstance(value, basestring) else str(value)
        if isinstance(text, unicode):
            text = text.encode('utf-8', 'replace')
        return _cut(text, limit)
    except BaseException:
        return safe_repr(value, limit)


def key_expression(key):
    """Source text that evaluates to key, or None when its repr is not
    one (an arbitrary object)."""
    if type(key) in (int, long, float, bool, str, unicode, type(None)):
        return repr(key)
    if type(key) is tuple:
        parts = [key_expression(item) for item in key]
        if None in parts:
            return None
        return '(' + ', '.join(parts) + (',)' if len(parts) == 1 else ')')
    return None


def indexed_length(value):
    """Number of indexed children (items of a list, tuple, dict or set),
    or 0 for values that show named children only."""
    try:
        if isinstance(value, _CONTAINERS):
            return len(value)
    except BaseException:
        pass
    return 0


def _attribute_names(value):
    names = []
    try:
        mapping = getattr(value, '__dict__', None)
    except BaseException:
        mapping = None
    if isinstance(mapping, dict) or type(mapping).__name__ == 'dictproxy':
        try:
            names.extend(k for k in mapping.keys() if isinstance(k, basestring))
        except BaseException:
            pass
    try:
        classes = type(value).__mro__ if type(value) is not types.InstanceType else ()
    except BaseException:
        classes = ()
    for cls in classes:
        slots = cls.__dict__.get('__slots__', ())
        if isinstance(slots, basestring):
            slots = (slots,)
        for slot in slots:
            if slot not in ('__dict__', '__weakref__') and slot not in names:
                names.append(slot)
    return names


def has_children(value):
    if isinstance(value, _CONTAINERS):
        return indexed_length(value) > 0
    if type(value) in (str, unicode, int, long, float, bool, complex, type(None)):
        return False
    if isinstance(value, (types.FunctionType, types.BuiltinFunctionType, types.MethodType,
                          types.CodeType)):
        return False
    try:
        return bool(_attribute_names(value))
    except BaseException:
        return False


def named_children(value, evaluate_name):
    """(name, value, evaluate_name) of a value's attributes (__dict__ and
    __slots__), sorted by name; attributes whose access fails show the
    error text as their value."""
    result = []
    if isinstance(value, _CONTAINERS):
        return result
    for name in sorted(_attribute_names(value)):
        try:
            mapping = getattr(value, '__dict__', None)
            if isinstance(mapping, dict) and name in mapping:
                item = mapping[name]
            else:
                item = getattr(value, name)
        except BaseException:
            item = _Unreadable(_error_text())
        child = None
        if evaluate_name is not None and isinstance(name, str) and _is_identifier(name):
            child = '%s.%s' % (evaluate_name, name)
        result.append((name, item, child))
    return result


class _Unreadable(object):
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return '<unreadable: %s>' % self.text


def _is_identifier(name):
    return bool(name) and (name[0].isalpha() or name[0] == '_') and \
        all(c.isalnum() or c == '_' for c in name)


def indexed_children(value, evaluate_name, start=0, count=None):
    """(name, value, evaluate_name, key) of the items of a container from
    index start, at most count of them; reading a page costs the page
    (plus the skipped prefix for dicts and sets), never the container."""
    length = indexed_length(value)
    start = max(0, start or 0)
    stop = length if count is None else min(length, start + max(0, count))
    result = []
    if start >= stop:
        return result
    if isinstance(value, (list, tuple)):
        for index in xrange(start, stop):
            child = '%s[%d]' % (evaluate_name, index) if evaluate_name is not None else None
            result.append((str(index), value[index], child, index))
    elif isinstance(value, dict):
        for key, item in itertools.islice(value.iteritems(), start, stop):
            text = key_expression(key)
            child = '%s[%s]' % (evaluate_name, text) if evaluate_name is not None and text else None
            result.append((safe_repr(key, 200), item, child, key))
    else:
        for index, item in enumerate(itertools.islice(value, start, stop)):
            result.append((str(start + index), item, None, None))
    return result
