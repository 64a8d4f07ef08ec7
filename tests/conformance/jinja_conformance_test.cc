// The template language against Python's Jinja2 3.1: every template of the
// table is rendered by `kpz render` and by jinja_runner.py (Jinja2 with the
// renderer's settings); the outputs must be byte-identical, or both must
// fail. The deliberate deviations are listed with kpz's own expected output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/run_binary.h"

namespace kpz::testing {
namespace {

struct Case {
  const char* tmpl;
  const char* data = "";  // a JSON object, or empty for no data
  // Set for a deliberate deviation: kpz's output, or "ERR" when kpz fails
  // where Jinja2 renders.
  const char* deviation = nullptr;
};

// "@DIR@" in a template stands for the directory holding the helper
// templates, so that include, import and extends name them absolutely.
const std::map<std::string, std::string> kHelpers = {
    {"macros.j2",
     "{% macro field(name, value='', type='text') -%}\n"
     "<input type=\"{{ type }}\" name=\"{{ name }}\" value=\"{{ value|e }}\">\n"
     "{%- endmacro %}{% set version = 3 %}{% set _hidden = 1 %}"},
    {"base.j2", "<title>{% block title %}Base{% endblock %}</title>{% block body %}{% endblock %}|"},
    {"part.j2", "[{{ who|default('nobody') }}]"},
};

const Case kLiterals[] = {
    {"{{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ 0X1f }} {{ 0 }} {{ 00 }}"},
    {"{{ 007 }}"},
    {"{{ 1.5e3 }} {{ 1e-5 }} {{ 2.50 }} {{ 1_0.5 }} {{ 1E5 }}"},
    {"{{ 'a\\tb' }}|{{ \"q'\" }}|{{ 'x\\u00e9y' }}|{{ '\\x41' }}"},
    {"{{ [1, 'a', none, true, 1.5] }} {{ (1,) }} {{ () }} {{ {'a': [1, {'b': 'c'}]} }}"},
    {"{{ ['\\x01', '\\x1b[0m', '\\xa0', '\\u200b', '\\n', '\\\\', \"'\", '\"', 'é'] }}"},
    {"{{ ['\\u2028', '\\ufeff', '\\U0001F600', '\\x7f', '\\x85', '\\xad'] }}"},
    {"{{ 'a' 'b' }} {{ none }} {{ true }} {{ false }} {{ True }}"},
    {"{{ 9223372036854775807 }} {{ -9223372036854775807 - 1 }}"},
};

const Case kArithmetic[] = {
    {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % -3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ -2 ** 2 }}"},
    {"{{ 1 // 0.1 }} {{ -0.0 % 3 }} {{ -1 % 0.3 }} {{ 7.5 // -2 }} {{ 5 % 2.5 }} {{ -5.5 % -2 }}"},
    {"{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e-4 }} {{ 123456789.123 }} {{ 1/3 }} {{ 2.0 * 3 }}"},
    {"{{ 1 / 0 }}"},
    {"{{ 1 // 0.0 }}"},
    {"{{ 'ab' * 3 }} {{ [1] * 2 }} {{ 3 * 'x' }} {{ 'a' ~ 1 ~ none }} {{ [1] + [2] }}"},
    {"{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 'a' in 'cat' }} {{ 2 not in [1] }} {{ 'k' in {'k': 1} }}"},
    {"{{ 1 == 1.0 }} {{ true == 1 }} {{ [1, 2] == [1, 2] }} {{ (1, 2) == [1, 2] }} {{ none is none }}"},
    {"{{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 1 < 'a' }}"},
    {"{{ not 0 }} {{ 0 or 'x' }} {{ 1 and 2 }} {{ '' or [] }} {{ 1 if 0 else 2 }} {{ 'y' if 1 }}"},
    {"{{ 9223372036854775807 + 1 }}", "", "ERR"},
    {"{{ 2 ** 64 }}", "", "ERR"},
};

const Case kPrinting[] = {
    {"{{ 1.0 }} {{ 100.0 }} {{ 1e100 }} {{ -0.0 }} {{ 3.14159 }} {{ 1e22 }} {{ 12345678901234567.0 }}"},
    {"{{ {'b': 1, 'a': 2} }} {{ {'k': 'v'}.items()|list }} {{ ['x']|first }}"},
    {"{{ d }} {{ d.items()|list }} {{ d|first }} {% for k in d %}{{ k }}{% endfor %} {{ d|list }}",
     R"({"d": {"zeta": 1, "alpha": 2, "mid": {"y": 1, "b": 2}}})"},
    {"{{ d.keys()|list }} {{ d.values()|list }} {{ d|dictsort }}", R"({"d": {"b": 1, "a": 2, "c": 0}})"},
    {"{{ x }}|{{ x.y }}|{{ x['y'] }}", R"({"x": {"y": [1.5, null, true, "s"]}})"},
    {"{{ nested.a.b.c }}", R"({"nested": {"a": {"b": {"c": "deep"}}}})"},
    {"{{ big }} {{ neg }} {{ f }}", R"({"big": 12345678901234, "neg": -5, "f": 2.5e-7})"},
};

const Case kStrings[] = {
    {"{{ 'Hello World'.lower() }} {{ 'ab'.upper() }} {{ 'hello world'.title() }} {{ 'aBc'.swapcase() }}"},
    {"{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a b c'.split(None, 1) }} {{ 'a b c'.rsplit(' ', 1) }}"},
    {"{{ 'abcabc'.find('c') }} {{ 'abcabc'.rfind('c') }} {{ 'abc'.find('z') }} {{ 'abcabc'.count('b') }}"},
    {"{{ 'abcabc'.find('a', 1) }} {{ 'abcabc'.count('a', 1, 4) }} {{ 'abcabc'.index('c') }}"},
    {"{{ 'abc'.index('z') }}"},
    {"{{ 'a=b=c'.partition('=') }} {{ 'a=b=c'.rpartition('=') }} {{ 'abc'.partition('z') }}"},
    {"{{ '123'.isnumeric() }} {{ '12a'.isnumeric() }} {{ 'Hello World'.istitle() }} {{ 'hello'.istitle() }}"},
    {"{{ 'abc'.startswith('b', 1) }} {{ 'abc'.endswith('b', 0, 2) }} {{ 'abc'.startswith(('x', 'a')) }}"},
    {"{{ 'ab'.upper(1) }}"},
    {"{{ 'ab'.lower(x=1) }}"},
    {"{{ '5'.zfill(3) }} {{ '-5'.zfill(4) }} {{ 'ab'.center(6, '*') }} {{ 'ab'.center(5) }}|{{ 'ab'.ljust(4, '.') }}"},
    {"{{ 'abc'.center(8) }}|{{ 'a'.center(4) }}|{{ 'abcd'.rjust(7) }}|"},
    {"{{ '  x  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ ' a '.lstrip() }}|{{ ' a '.rstrip() }}|"},
    {"{{ 'a-b'.replace('-', '+') }} {{ 'aaa'.replace('a', 'b', 2) }} {{ 'ab'.replace('', '.') }}"},
    {"{{ '{} {}'.format(1, 'x') }} {{ '{0:>5}|{1:<4}|{2:^7}'.format('a', 'b', 'c') }} {{ '{:05.2f}'.format(3.14159) }}"},
    {"{{ '{name}!'.format(name='x') }} {{ '{:+d}'.format(5) }} {{ '{:x}'.format(255) }} {{ '{:,}'.format(1234567) }}"},
    {"{{ '{:08.3f}|{:e}|{:%}|{:g}|{:.1%}|{!r}'.format(3.14159, 1234.5, 0.25, 0.0001, 0.123, 'x') }}"},
    {"{{ ','.join(['a', 'b']) }} {{ 'a\\nb\\r\\nc'.splitlines() }} {{ 'abc'[1] }} {{ 'abc'[-1] }} {{ 'abcdef'[1:4] }} {{ 'abc'[::-1] }}"},
    {"{{ 'é'.upper() }} {{ 'ÀÉÎ'.lower() }} {{ 'straße'.upper() }} {{ 'ΑΒΓ'.lower() }} {{ 'добрый'.title() }}"},
    {"{{ 'x'.removeprefix('x') }}|{{ 'ab'.removesuffix('b') }}|{{ 'Ab1'.isalnum() }} {{ ''.isdigit() }} {{ ' '.isspace() }}"},
};

const Case kFormatting[] = {
    {"{{ '%s-%d'|format('a', 3) }} {{ '%05.1f'|format(3.14159) }} {{ '%x %o %X'|format(255, 8, 255) }}"},
    {"{{ '%(a)s=%(b)d'|format(a='k', b=2) }} {{ '%-5s|'|format('ab') }} {{ '%5s|'|format('ab') }}"},
    {"{{ '%r %s'|format('x', none) }} {{ '%c'|format(65) }} {{ '%%' % () }} {{ '%e'|format(12345.678) }}"},
    {"{{ 'host-%05d'|format(42) }} {{ '%+d % d'|format(5, 5) }} {{ '%#x %#o'|format(255, 8) }} {{ '%.3s'|format('abcdef') }}"},
    {"{{ '%d'|format('x') }}"},
    {"{{ '%s %s'|format('only') }}"},
    {"{{ '%s' % 'x' }} {{ '%s and %s' % ('a', 'b') }} {{ '%(k)s' % {'k': 1} }}"},
    {"{{ '%010.3f|%-8d|%08d'|format(-3.5, 42, -42) }}"},
};

const Case kFilters[] = {
    {"{{ -3|abs }} {{ 'abc'|capitalize }} {{ 'ab'|center(6) }}|{{ [1, 2]|count }} {{ none|default('d') }} {{ x|default('u') }}"},
    {"{{ ''|default('e', true) }} {{ 0|d('z', boolean=true) }} {{ [3, 1, 2]|sort }} {{ [3, 1, 2]|sort(reverse=true) }}"},
    {"{{ ['b', 'A', 'c']|sort }} {{ ['b', 'A', 'c']|sort(case_sensitive=true) }} {{ 'AbC'|lower }} {{ 'abc'|upper }}"},
    {"{{ users|sort(attribute='age')|map(attribute='name')|join(',') }}",
     R"({"users": [{"name": "a", "age": 30}, {"name": "b", "age": 20}, {"name": "c", "age": 25}]})"},
    {"{{ users|sort(attribute='age,name')|map(attribute='name')|join(',') }}",
     R"({"users": [{"name": "z", "age": 2}, {"name": "b", "age": 1}, {"name": "a", "age": 2}]})"},
    {"{{ '  x '|trim }}|{{ 'xxyxx'|trim('x') }}|{{ 'hello world'|title }} {{ 'a-b c(d'|title }} {{ [1, 2, 3]|sum }} {{ [1, 2, 3]|sum(start=10) }}"},
    {"{{ [1, 2, 3]|first }} {{ [1, 2, 3]|last }} {{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ 'abc'|reverse }} {{ [1, 2]|reverse|list }}"},
    {"{{ '3'|int + 1 }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ '0x1A'|int(0, 16) }} {{ '3.7'|int }} {{ 3.7|int }} {{ '1.5'|float }} {{ 'x'|float }}"},
    {"{{ 2.675|round(2) }} {{ 0.05|round(1) }} {{ 2.5|round }} {{ 3.5|round }} {{ 1234|round(-2) }} {{ 1250|round(-2) }}"},
    {"{{ 2.1|round(0, 'ceil') }} {{ 2.9|round(0, 'floor') }} {{ 5|round(1, 'ceil') }} {{ 1.25|round(1) }} {{ 0.125|round(2) }}"},
    {"{{ [1, 2, 1, 3]|unique|list }} {{ ['a', 'A', 'b']|unique|list }} {{ ['a', 'A']|unique(case_sensitive=true)|list }}"},
    {"{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ [1, 2, 3]|batch(2, 0)|list }}"},
    {"{{ [1, 2, 3, 4, 5]|slice(2)|list }} {{ [1, 2, 3, 4]|slice(3, 'x')|list }} {{ range(10)|slice(3)|list }}"},
    {"{{ 'a b  c'|wordcount }} {{ 'hello-world x_y 3.5'|wordcount }} {{ 'résumé naïve'|wordcount }}"},
    {"{{ 'x'|truncate(9223372036854775807) }} {{ 'hello world foo bar'|truncate(11) }} {{ 'hello world foo bar'|truncate(11, true) }}"},
    {"{{ 'hello world foo bar'|truncate(9, leeway=0) }} {{ 'abcdefghijkl'|truncate(5, end='') }} {{ 'abc'|truncate(3) }}"},
    {"{{ 5|truncate(3) }}"},
    {"{{ 'x'|truncate(2) }}"},
    {"{{ 'a b'|urlencode }} {{ {'a': 'b c', 'd': '&'}|urlencode }} {{ '/x?y=1'|urlencode }} {{ [('k', 'v')]|urlencode }}"},
    {"{{ 'line1\\nline2\\n\\nline4'|indent }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent('> ', blank=true) }}"},
    {"{{ {'b': 1, 'A': 2, 'c': 0}|dictsort }} {{ {'b': 1, 'a': 2}|dictsort(by='value') }} {{ {'b': 1, 'a': 2}|dictsort(reverse=true) }}"},
    {"{{ {'a': 1}|items|list }} {{ 'ab'|list }} {{ {'x': 1}|list }} {{ 'abc'|length }} {{ {'a': 1}|length }}"},
    {"{{ [1, 2, 3]|select('odd')|list }} {{ [1, 2, 3]|reject('odd')|list }} {{ [0, 1, '', 'a']|select|list }}"},
    {"{{ [1, 2, 3]|select('>', 1)|list }} {{ [1, 2, 3]|select('divisibleby', 3)|list }} {{ ['a', 'B']|select('upper')|list }}"},
    {"{{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('admin')|map(attribute='name')|list }}",
     R"({"users": [{"name": "a", "admin": true}, {"name": "b", "admin": false}]})"},
    {"{{ users|selectattr('age', 'gt', 20)|map(attribute='name')|join }} {{ users|map(attribute='missing', default='-')|list }}",
     R"({"users": [{"name": "a", "age": 30}, {"name": "b", "age": 20}]})"},
    {"{{ ['a', 'b']|map('upper')|list }} {{ [1.5, 2.5]|map('round')|list }} {{ ['x']|map('replace', 'x', 'y')|list }}"},
    {"{{ none|map('upper')|list }} {{ none|select|list }} {{ ''|reject|list }}"},
    {"{{ users|groupby('city')|map('first')|list }} {% for city, members in users|groupby('city') %}{{ city }}:{{ members|map(attribute='n')|join(',') }};{% endfor %}",
     R"({"users": [{"n": 1, "city": "Oslo"}, {"n": 2, "city": "Bergen"}, {"n": 3, "city": "Oslo"}]})"},
    {"{% for g in users|groupby('city') %}{{ g.grouper }}={{ g.list|length }};{% endfor %}",
     R"({"users": [{"city": "b"}, {"city": "B"}, {"city": "a"}]})"},
    {"{{ 0|filesizeformat }} {{ 1|filesizeformat }} {{ 999|filesizeformat }} {{ 1000|filesizeformat }} {{ 1500000|filesizeformat }} {{ 2048|filesizeformat(true) }}"},
    {"{{ 10**24|filesizeformat }} {{ 1e30|filesizeformat }} {{ '2000'|filesizeformat }}"},
    {"{{ '<p>Hello <b>World</b></p>  &amp; x<!-- c <i> -->y'|striptags }}|{{ 'a &lt; b &#65;&#x42;'|striptags }}"},
    {"{{ 'The quick brown fox jumps over the lazy dog'|wordwrap(10) }}"},
    {"{{ 'A very-long-hyphenated-word and more text here'|wordwrap(12) }}|{{ 'abcdefghijklmnop qr'|wordwrap(5) }}"},
    {"{{ 'abcdefghij klm'|wordwrap(4, false) }}|{{ 'a b c d e f'|wordwrap(3, wrapstring='<br>') }}|{{ 'one\\ntwo three four'|wordwrap(9) }}"},
    {"{{ {'class': 'x', 'id': 'y<', 'skip': none}|xmlattr }}|{{ {'a': 1}|xmlattr(false) }}"},
    {"{{ {'a b': 1}|xmlattr }}"},
    {"{{ 'see http://example.com/x?a=1&b=2 or www.example.org, (https://a.b.io/p) and mail me@example.com.'|urlize }}"},
    {"{{ 'go to example.com now'|urlize }}|{{ 'http://averyveryverylongdomain.example/path/x'|urlize(20, true) }}|{{ 'https://x.y.org'|urlize(target='_blank') }}"},
    {"{{ 'mailto:a@b.cc <tag> x@y'|urlize }}|{{ 'ftp://host/x'|urlize(extra_schemes=['ftp://']) }}"},
    {"{{ [7]|random }} {{ 'z'|random }}"},
    {"{{ [1, 2]|join }} {{ [1, 2]|join('|') }} {{ users|join(', ', attribute='n') }}", R"({"users": [{"n": "a"}, {"n": "b"}]})"},
    {"{{ {'a': '<x>'}|tojson }} {{ [1, 'é', none, true, 2.5]|tojson }} {{ 'it\\'s'|shquote }} {{ ''|shquote }}"},
    {"{{ {'b': 1, 'a': {'d': 1, 'c': 2}}|tojson }} {{ '\\u2028\\x01\"'|tojson }}"},
    {"{{ x|tojson }}"},
    {"{{ {'a': 1}|attr('a') }}|{{ 'abc'|attr('upper') is defined }}|{{ 'x'|pprint }} {{ [1, 'a']|pprint }}"},
    {"{{ 'x'|nosuchfilter }}"},
};

const Case kTests[] = {
    {"{{ 3 is odd }} {{ 3.0 is odd }} {{ 3.5 is odd }} {{ 2.5 is even }} {{ 4.0 is even }} {{ 4 is even }}"},
    {"{{ '3' is odd }}"},
    {"{{ 'abc' is lower }} {{ '12' is lower }} {{ '12' is upper }} {{ 'A1' is upper }} {{ 'aB' is lower }}"},
    {"{{ 9 is divisibleby 3 }} {{ 9 is divisibleby(2) }} {{ 3 is divisibleby 1.5 }} {{ x is defined }} {{ x is undefined }}"},
    {"{{ none is none }} {{ 1 is number }} {{ 'a' is string }} {{ {} is mapping }} {{ [] is iterable }} {{ 'a' is sequence }}"},
    {"{{ true is boolean }} {{ 1 is boolean }} {{ true is true }} {{ 0 is false }} {{ 1 is integer }} {{ 1.0 is float }}"},
    {"{{ 2 is eq 2 }} {{ 2 is ne 3 }} {{ 1 is lt 2 }} {{ 2 is ge 2 }} {{ 1 is in [1] }} {{ 1 is sameas 1 }} {{ range is callable }}"},
    {"{{ '<b>'|e|e }} {{ '<b>'|e is escaped }} {{ 'x' is escaped }} {{ '<'|forceescape }} {{ ('<'|e)|forceescape }}"},
    {"{{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }} {{ 'nope' is test }}"},
    {"{{ x is nosuchtest }}"},
};

const Case kControl[] = {
    {"{% for i in range(3) %}{{ i }}{% if not loop.last %},{% endif %}{% endfor %}"},
    {"{% for i in [] %}x{% else %}empty{% endfor %} {% for i in range(5) if i is odd %}{{ i }}{{ loop.index }}/{{ loop.length }} {% endfor %}"},
    {"{% for a, b in [(1, 2), (3, 4)] %}{{ a + b }} {% endfor %}{% for k, v in {'x': 1}.items() %}{{ k }}={{ v }}{% endfor %}"},
    {"{% for i in 'ab' %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.depth }}{{ loop.depth0 }}{% endfor %}"},
    {"{% for i in range(4) %}{{ loop.cycle('a', 'b', 'c') }}{% endfor %} {% for i in [1, 2] %}{{ loop.previtem|default('-') }}{{ loop.nextitem|default('-') }}{% endfor %}"},
    {"{% for x in [1, 1, 2, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}"},
    {"{% for i in range(3) %}{% if i == 0 %}{% set x = 1 %}{% endif %}[{{ x }}]{% endfor %}{% set y = 1 %}{% for i in [1] %}{% set y = 2 %}{% endfor %}{{ y }}"},
    {"{% set ns = namespace(n=0) %}{% for i in range(4) %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }} {{ ns }}"},
    {"{% if 0 %}a{% elif 1 %}b{% else %}c{% endif %} {% if [] %}x{% elif none %}y{% endif %}|"},
    {"{% set a, b = 1, 2 %}{{ a }}{{ b }} {% set t = (1, 2) %}{{ t }} {% set s %}block {{ a }}{% endset %}{{ s }} {% set u | upper %}up{% endset %}{{ u }}"},
    {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}|{% filter upper %}hi {{ 'x' }}{% endfilter %}"},
    {"{% raw %}{{ not rendered }}{% endraw %} {# comment #}x {{- ' y ' -}} z\n  {%- if 1 %} w {% endif -%}  \n end"},
    {"a\r\nb\rc {{ 'd\r\ne' }}\r\n{% if 1 %}\r\nx\r\n{% endif %}"},
    {"{{ cycler('a', 'b').next() }} {% set c = cycler('x', 'y') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}{% set _ = c.reset() %}{{ c.next() }}"},
    {"{% set j = joiner(' | ') %}{% for i in range(3) %}{{ j() }}{{ i }}{% endfor %} {% set j2 = joiner() %}{{ j2() }}{{ j2() }}"},
    {"{{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {{ dict(a=1) }} {{ dict({'b': 2}, c=3) }}"},
    {"{{ range(-9223372036854775807-1, 9223372036854775807, 4611686018427387904)|list }}"},
    {"{% for i in range(2) %}{% for j in range(2) %}{{ loop.index }}{{ i }}{% endfor %}{% endfor %}"},
    {"{% for row in tree recursive %}<{{ row.n }}{% if row.c %}:{{ loop(row.c) }}{% endif %}@{{ loop.depth }}>{% endfor %}",
     R"({"tree": [{"n": "a", "c": [{"n": "b", "c": [{"n": "c"}]}]}, {"n": "d"}]})"},
    {"{% for i in [1] %}{{ loop }}{% endfor %} {% for i in [1] %}{{ loop(i) }}{% endfor %}"},
    {"{% for x in range(3) %}{% endfor %}{{ x }}|"},
    {"{% if %}{% endif %}"},
    {"{% for %}{% endfor %}"},
    {"{% endif %}"},
    {"{% bogus %}"},
};

const Case kMacros[] = {
    {"{% macro hello(name, greeting='Hi') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ hello('Ann') }} {{ hello('Bo', 'Yo') }} {{ hello(greeting='Hey', name='Cy') }}"},
    {"{% macro m(a, b=a * 2) %}{{ a }}/{{ b }}{% endmacro %}{{ m(1) }} {{ m(1, 5) }}"},
    {"{% macro m(a) %}[{{ a is defined }}]{% endmacro %}{{ m() }}"},
    {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, x=3) }} {{ m() }}"},
    {"{% macro m(a) %}{{ a }}{{ varargs|join }}{% endmacro %}{{ m(1, 2, 3) }}"},
    {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"},
    {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=2) }}"},
    {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, a=2) }}"},
    {"{% macro m(a=1, b) %}{% endmacro %}"},
    {"{% macro m(x) %}{{ x }}{% endmacro %}{{ m }} {{ m.name }} {{ m.arguments }} {{ m is callable }}"},
    {"{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold {{ 1 + 1 }}{% endcall %}"},
    {"{% macro list(items) %}{% for i in items %}{{ caller(i, loop.index) }}{% endfor %}{% endmacro %}{% call(x, n) list(['a', 'b']) %}{{ n }}={{ x }};{% endcall %}"},
    {"{% macro m() %}{{ caller is defined }}{% endmacro %}{{ m() }}"},
    {"{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(10) }}"},
    {"{% set g = 'global' %}{% macro m() %}{{ g }}{% endmacro %}{{ m() }}{% macro n() %}{{ v }}{% endmacro %}{{ n() }}", R"({"v": "data"})"},
    {"{% macro m(x) %}{{ x }}{% endmacro %}{{ m(1) ~ m(2) }} {{ m(3)|length }} {{ (m('<b>')) }}"},
    {"{% set x = 1 %}{% macro m() %}{{ x }}{% endmacro %}{% set x = 2 %}{{ m() }} {% for i in range(2) %}{% macro n() %}{{ i }}{% endmacro %}{{ n() }}{% endfor %}"},
    {"{% macro outer() %}[{{ caller() }}]{% endmacro %}{% macro inner() %}({{ caller() }}){% endmacro %}{% call outer() %}{% call inner() %}x{% endcall %}{% endcall %}"},
    {"{% block a %}A{% endblock %}{{ self.a() }} {{ self }} {{ self.b is defined }} {% macro m() %}{{ self.a() }}{% endmacro %}{{ m() }}"},
    {"{% macro m(a, b) %}{% endmacro %}{{ m.arguments }} {{ m.catch_kwargs }} {{ m.catch_varargs }} {{ m.caller }}"},
};

const Case kImports[] = {
    {"{% import '@DIR@/macros.j2' as forms %}{{ forms.field('user', 'a<b') }} {{ forms.version }} {{ forms._hidden }}|"},
    {"{% from '@DIR@/macros.j2' import field, version as v %}{{ field('p', type='password') }} {{ v }}"},
    {"{% from '@DIR@/macros.j2' import nosuch %}{{ nosuch }}"},
    {"{% from '@DIR@/macros.j2' import _hidden %}"},
    {"{% include '@DIR@/part.j2' %}{% set who = 'me' %}{% include '@DIR@/part.j2' %}{% include '@DIR@/part.j2' without context %}"},
    {"{% include '@DIR@/missing.j2' ignore missing %}ok {% include ['@DIR@/missing.j2', '@DIR@/part.j2'] %}"},
    {"{% include '@DIR@/missing.j2' %}"},
    {"{% extends '@DIR@/base.j2' %}{% block title %}Child - {{ super() }}{% endblock %}{% block body %}b{% endblock %}"},
    {"{% import '@DIR@/part.j2' as p %}{{ p }}"},
};

const Case kEscaping[] = {
    {"{% autoescape true %}{{ '<b>' }} {{ '<b>'|safe }} {{ '<b>'|e }} {{ x }}{% endautoescape %} {{ '<b>' }}", R"({"x": "a&b"})"},
    {"{% autoescape true %}{{ x ~ '<' }} {{ (x|safe) ~ '<' }} {{ [x, y]|join(' ') }} {{ [x|safe, y]|join }}{% endautoescape %}",
     R"({"x": "<i>", "y": "&"})"},
    {"{% autoescape true %}{% macro m(v) %}<{{ v }}>{% endmacro %}{{ m(x) }}{% set s %}<{{ x }}>{% endset %}{{ s }}{% endautoescape %}",
     R"({"x": "&"})"},
    {"{% autoescape false %}{{ '<b>' }}{% endautoescape %} {{ x|e|upper }} {{ (x|e) + '<' }}", R"({"x": "<i>"})"},
    {"{% autoescape true %}{{ 5 }} {{ none }} {{ [1, '<'] }} {{ {'a': 1}|xmlattr }} {{ '\"q\"' }}{% endautoescape %}"},
};

const Case kWhitespace[] = {
    {"a\n{% if 1 %}\nb\n{% endif %}\nc\n"},
    {"  {%- for i in range(2) -%}  {{ i }}  {%- endfor -%}  !"},
    {"{{ 'x' }}\n\n"},
    {"line\r\n"},
    {"{# a\nmultiline comment #}x{#- strip -#}  y"},
};

const Case kErrors[] = {
    {"{{ 1 + }}"},
    {"{{ 'abc }}"},
    {"{{ x.y.z }}"},
    {"{{ {}.x.y }}"},
    {"{{ none.x }}"},
    {"{% for i in none %}{% endfor %}"},
    {"{% for i in 5 %}{% endfor %}"},
    {"{{ 'a' + 1 }}"},
    {"{{ [1][5] }}|{{ {}['k'] }}|"},
    {"{{ f(1) }}"},
    {"{{ 1(2) }}"},
    {"{% set a, b = [1] %}"},
    {"{{ undefined_thing|upper }}|{{ undefined_thing|length }}|{{ undefined_thing ~ 'x' }}"},
    {"{{ x + 1 }}"},
    {"{{ 'a'|center('x') }}"},
    {"{{ range(1, 2, 0) }}"},
    {"{{ 'x'.nosuchmethod() }}"},
};

// The deviations that stay (ARCHITECTURE.md lists them).
const Case kDeviations[] = {
    // Integers are 64-bit: leaving the range is an error, not a big integer.
    {"{{ 9223372036854775807 + 1 }}", "", "ERR"},
    {"{{ 2 ** 100 }}", "", "ERR"},
    {"{{ 99999999999999999999 }}", "", "ERR"},
    // Resource limits: range() gives at most 100000 items; no text or list
    // over 64 MiB is built.
    {"{{ range(100001)|length }}", "", "ERR"},
    {"{{ 'a'|center(10**12) }}", "", "ERR"},
    {"{{ ('x' * 70000000)|length }}", "", "ERR"},
    // Filters that give generators in Jinja2 give lists here.
    {"{{ [1, 2, 3]|batch(2) }}", "", "[[1, 2], [3]]"},
    {"{{ [1, 2]|map('string') }}", "", "['1', '2']"},
    // Case mapping covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
    {"{{ 'ǆ'|upper }}", "", "ǆ"},
    // tojson is the system's own: compact, keys sorted, no HTML escaping, no
    // arguments.
    {"{{ {'a': 1}|tojson(indent=2) }}", "", "ERR"},
    // A list or dict may not hold itself (it could never be freed).
    {"{% set l = [] %}{% set _ = l.append(l) %}{{ l }}", "", "ERR"},
    // No big integers, no complex numbers.
    {"{{ 1e20|int }}", "", "ERR"},
    {"{{ -2 ** 0.5 }}", "", "ERR"},
    // pprint sorts dict keys but does not wrap long values over lines.
    {"{{ range(30)|list|pprint }}", "", "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29]"},
};

// Every value against every filter, method and operator: one template each,
// so that each pair succeeds or fails on its own.
const char* const kValues[] = {
    "'Hello World'", "''", "'  a  b '", "'x-y_z 3'", "'ÀéÎ ßæ'", "'<a href=\"x\">&amp;</a>'", "'12'",
    "42", "0", "-3.5", "2.5", "1e20", "true", "none", "[3, 1, 2]", "['b', 'A', 'c']", "[]",
    "{'b': 1, 'a': 2}", "(1, 'x')", "[[1, 2], [3]]",
};
const char* const kFilterCalls[] = {
    "abs", "capitalize", "center(9)", "count", "default('d')", "dictsort", "e", "first", "float",
    "forceescape", "indent(2)", "indent(2, true)", "int", "items|list", "join('-')", "last", "length", "list",
    "lower", "max", "min", "pprint", "reverse|list", "round", "round(1)", "round(1, 'floor')", "safe", "sort",
    "sort(reverse=true)", "string", "striptags", "sum", "title", "tojson", "trim", "truncate(5)", "unique|list",
    "upper", "urlencode", "wordcount", "wordwrap(3)", "xmlattr", "batch(2)|list", "slice(2)|list",
    "filesizeformat", "map('upper')|list", "select|list", "reject|list", "shquote", "urlize", "attr('x')",
    "format(1)", "replace('a', 'b')", "d|length", "groupby(0)|list", "first|string",
};
const char* const kMethodCalls[] = {
    "upper()", "lower()", "title()", "capitalize()", "swapcase()", "strip()", "split()", "split('-')",
    "rsplit(None, 1)", "splitlines()", "find('l')", "count('l')", "startswith('H')", "endswith('d')",
    "isdigit()", "isalpha()", "isalnum()", "islower()", "isupper()", "isspace()", "istitle()", "isnumeric()",
    "zfill(6)", "center(8, '*')", "ljust(6)", "rjust(6)", "replace('l', 'L')", "partition(' ')",
    "removeprefix('H')", "join(['1', '2'])", "format(1)", "items()|list", "keys()|list", "values()|list",
    "get('a')", "index(1)", "count(1)", "copy()",
};
const char* const kOperators[] = {"+", "-", "*", "/", "//", "%", "**", "~", "==", "<", "in", "and", "or"};
const char* const kOperands[] = {"7", "-2", "2.5", "0", "'ab'", "[1]", "true", "none"};

// Matrix entries that meet a deviation (64-bit integers, no complex numbers).
const std::map<std::string, const char*> kMatrixDeviations = {
    {"{{ 1e20|int }}", "ERR"},
    {"{{ -2 ** 2.5 }}", "ERR"},
};

std::vector<Case> Matrix(const std::vector<std::string>& texts) {
  static std::deque<std::string> keep;
  std::vector<Case> out;
  for (const auto& t : texts) {
    keep.push_back(t);
    auto dev = kMatrixDeviations.find(t);
    out.push_back({keep.back().c_str(), "", dev == kMatrixDeviations.end() ? nullptr : dev->second});
  }
  return out;
}

std::vector<Case> FilterMatrix() {
  std::vector<std::string> t;
  for (const char* v : kValues) {
    for (const char* f : kFilterCalls) t.push_back(std::string("{{ ") + v + "|" + f + " }}");
  }
  return Matrix(t);
}

std::vector<Case> MethodMatrix() {
  std::vector<std::string> t;
  for (const char* v : kValues) {
    for (const char* m : kMethodCalls) t.push_back(std::string("{{ (") + v + ")." + m + " }}");
  }
  return Matrix(t);
}

std::vector<Case> OperatorMatrix() {
  std::vector<std::string> t;
  for (const char* a : kOperands) {
    for (const char* op : kOperators) {
      for (const char* b : kOperands) t.push_back(std::string("{{ ") + a + " " + op + " " + b + " }}");
    }
  }
  return Matrix(t);
}

class JinjaConformance : public ::testing::Test {
 protected:
  // Renders every case with Jinja2 and with kpz and compares them.
  void Check(const char* group, const Case* cases, size_t n) {
    for (const auto& [name, text] : kHelpers) dir_.Write(name, text);
    nlohmann::json batch = nlohmann::json::array();
    std::vector<std::string> texts, datas;
    for (size_t i = 0; i < n; ++i) {
      std::string t = cases[i].tmpl;
      for (size_t p; (p = t.find("@DIR@")) != std::string::npos;) t.replace(p, 5, dir_.path());
      texts.push_back(t);
      datas.push_back(cases[i].data);
      nlohmann::json c;
      c["template"] = t;
      c["data"] = datas.back().empty() ? nlohmann::json(nullptr) : nlohmann::json(datas.back());
      batch.push_back(c);
    }
    std::string in = dir_.Write("cases.json", batch.dump());
    std::string out = dir_.path() + "/results.json";
    RunResult py = RunProgram("/usr/bin/python3", {std::string(KPZ_SOURCE_DIR) + "/tests/conformance/jinja_runner.py",
                                                   in, out});
    ASSERT_EQ(py.exit_code, 0) << "the Jinja2 runner failed (is python3-jinja2 installed?)\n" << py.err;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    nlohmann::json results = nlohmann::json::parse(ss.str());
    ASSERT_EQ(results.size(), n);
    // kpz renders the cases in parallel, each from its own directory so
    // that every template is named t.j2 as the runner names it.
    std::vector<RunResult> runs(n);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < n;) {
          std::string sub = "c" + std::to_string(i);
          mkdir((dir_.path() + "/" + sub).c_str(), 0700);
          std::string tpath = dir_.Write(sub + "/t.j2", texts[i]);
          std::vector<std::string> args = {"render", "--template", tpath};
          if (!datas[i].empty()) args.insert(args.end(), {"--data", dir_.Write(sub + "/d.json", datas[i])});
          runs[i] = RunKpz(args);
        }
      });
    }
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < n; ++i) {
      const RunResult& k = runs[i];
      ASSERT_TRUE(k.exit_code == 0 || k.exit_code == 6)
          << group << " #" << i << " ended by a signal or with an unexpected code " << k.exit_code << "\n"
          << texts[i] << "\n" << k.err;
      const auto& r = results[i];
      std::string where = std::string(group) + " #" + std::to_string(i) + ": " + texts[i];
      if (cases[i].deviation) {
        std::string dev = cases[i].deviation;
        if (dev == "ERR") {
          EXPECT_EQ(k.exit_code, 6) << where << "\nkpz rendered: " << k.out;
        } else {
          EXPECT_EQ(k.exit_code, 0) << where << "\n" << k.err;
          EXPECT_EQ(k.out, dev) << where;
        }
        EXPECT_FALSE(r["ok"].get<bool>() && r["out"].get<std::string>() == k.out)
            << where << "\nno longer a deviation: Jinja2 renders the same";
        continue;
      }
      if (!r["ok"].get<bool>()) {
        EXPECT_EQ(k.exit_code, 6) << where << "\nJinja2 failed: " << r["error"].get<std::string>()
                                  << "\nkpz rendered: " << k.out;
        continue;
      }
      EXPECT_EQ(k.exit_code, 0) << where << "\nJinja2 rendered: " << r["out"].get<std::string>() << "\n" << k.err;
      if (k.exit_code == 0) {
        EXPECT_EQ(k.out, r["out"].get<std::string>()) << where;
      }
    }
  }

  ScratchDir dir_;
};

#define GROUP(name, table) \
  TEST_F(JinjaConformance, name) { Check(#name, table, std::size(table)); }

GROUP(Literals, kLiterals)
GROUP(Arithmetic, kArithmetic)
GROUP(Printing, kPrinting)
GROUP(StringMethods, kStrings)
GROUP(Formatting, kFormatting)
GROUP(Filters, kFilters)
GROUP(Tests, kTests)
GROUP(ControlStructures, kControl)
GROUP(Macros, kMacros)
GROUP(ImportIncludeExtends, kImports)
GROUP(Escaping, kEscaping)
GROUP(Whitespace, kWhitespace)
GROUP(Errors, kErrors)
GROUP(Deviations, kDeviations)

TEST_F(JinjaConformance, FilterMatrix) {
  auto cases = FilterMatrix();
  Check("FilterMatrix", cases.data(), cases.size());
}

TEST_F(JinjaConformance, MethodMatrix) {
  auto cases = MethodMatrix();
  Check("MethodMatrix", cases.data(), cases.size());
}

TEST_F(JinjaConformance, OperatorMatrix) {
  auto cases = OperatorMatrix();
  Check("OperatorMatrix", cases.data(), cases.size());
}

}  // namespace
}  // namespace kpz::testing
