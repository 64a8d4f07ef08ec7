/*
 * Tests the template engine and the renderer built on it, comparing exact output and error text. A
 * table of small templates runs through Render to pin the language itself, while the separate
 * tests cover size limits, naming in errors, includes from disk, nesting, custom filters, JSON and
 * shell encoding, and contexts. Tests that go through the renderer start from New(), so they see
 * its tojson and shquote; the environment test uses a bare Environment to show the engine's own
 * behaviour. Tests that need files share a fixture that makes a scratch directory and builds a
 * renderer for each test. Much of the error text is matched in full, so rewording a message in the
 * engine or the renderer means changing the expectations here.
 */
#include "template/template.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kpz::tmpl {
namespace {

// Parses into ordered_json because some cases depend on member order: {"b": 1, "a": 2} must
// iterate as b, then a. Malformed JSON makes the parser throw, which fails the case that supplied
// it.
Data ParseData(const std::string& json) {
  // Handled apart because an empty string is not a JSON document and the parser would reject it.
  if (json.empty()) return Data();
  auto j = nlohmann::ordered_json::parse(json);
  auto v = Value::FromJSON(j);
  EXPECT_TRUE(v.has_value());
  return v->as_dict();
}

// One row of the conformance table. Plain pointers to literals keep a row a simple aggregate, so a
// new case is just three strings in braces.
struct Case {
  const char* tmpl;
  const char* data;  // JSON object, or "" for none
  // The prefix selects the kind of check, so a successful output that itself begins with "ERR:"
  // cannot be expressed in this table.
  const char* want;  // output, or "ERR:" followed by a fragment of the error text
};

// Each case renders with Render (untrimmed, file-system includes) under the
// name "t".
const Case kCases[] = {
    // Text, comments, whitespace control, raw.
    {"plain text\n", "", "plain text\n"},
    {"a{# comment #}b", "", "ab"},
    {"a  {#- c -#}  b", "", "ab"},
    {"x\n{{- 1 -}}\ny", "", "x1y"},
    {"x\n  {%- if true %}y{% endif -%}  \nz", "", "xyz"},
    {"{% raw %}{{ not }}{% if %}{% endraw %}", "", "{{ not }}{% if %}"},
    {"{% for i in [1, 2] -%}\n  {{ i }}\n{%- endfor %}", "", "12"},
    {"a\n{% if true %}\nb\n{% endif %}\nc\n", "", "a\n\nb\n\nc\n"},
    {"[{{- ' x ' -}}]", "", "[ x ]"},
    {"  {%+ if true %}x{% endif %}", "", "  x"},
    {"\t{%- if true -%}  x  {%- endif -%}\n", "", "x"},
    {"{{ 1 }}{# a\nmultiline\ncomment #}\n{{ 2 }}", "", "1\n2"},

    {"a {%- raw -%}  {{x}}  {%- endraw -%} b", "", "a{{x}}b"},
    {"{{ '}}' }}", "", "}}"},
    {"{{ {'a': {'b': 1}}['a']['b'] }}", "", "1"},
    {"{{ \"a\\tb\\n\\x41\\u00e9\" }}", "", "a\tb\nA\xc3\xa9"},
    {"{{ 'ab' 'cd' }}", "", "abcd"},
    {"{{ '<&>' }}", "", "<&>"},
    // Literals and printing.
    {"{{ 42 }} {{ -7 }} {{ 2.0 }} {{ 1.5e3 }} {{ 1_000 }}", "", "42 -7 2.0 1500.0 1000"},
    {"{{ true }} {{ False }} {{ none }} {{ None }}", "", "True False None None"},
    {"{{ [1, 'a', none, true] }}", "", "[1, 'a', None, True]"},
    {"{{ {'k': 'v', 'n': 1} }}", "", "{'k': 'v', 'n': 1}"},
    {"{{ (1, 2) }} {{ (1,) }} {{ () }}", "", "(1, 2) (1,) ()"},
    {"{{ 1e20 }} {{ 1e16 }} {{ 0.0001 }} {{ 0.00001 }} {{ 0.1 + 0.2 }}", "",
     "1e+20 1e+16 0.0001 1e-05 0.30000000000000004"},
    {"{{ big }} {{ huge }} {{ f }}", R"({"big": 9223372036854775807, "huge": 18446744073709551615, "f": 3.0})",
     "9223372036854775807 1.8446744073709552e+19 3.0"},
    {"{{ \"it's\" }}|{{ [\"it's\"] }}", "", "it's|[\"it's\"]"},
    // Operators and precedence.
    {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }}", "",
     "7 9 3 -4 1 2"},
    {"{{ 7 / 2 }} {{ 6 / 3 }} {{ 2 ** 10 }} {{ 2 ** 3 ** 2 }} {{ 2 ** -1 }}", "", "3.5 2.0 1024 64 0.5"},
    {"{{ 'a' ~ 1 ~ none }} {{ 'ab' * 3 }} {{ [1] + [2] }} {{ 'x' + 'y' }}", "", "a1None ababab [1, 2] xy"},
    {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 2 >= 2 }}", "",
     "True False True True True"},
    {"{{ 'b' in 'abc' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }}", "", "True True True True"},
    {"{{ not true }} {{ not 0 and 1 }} {{ 0 or 'x' }} {{ '' and 1 }} {{ none or [] }}", "", "False 1 x  []"},
    {"{{ 'y' if 1 > 2 else 'n' }}|{{ 'y' if false }}|", "", "n||"},
    {"{{ -x|abs }} {{ - 2 ** 2 }}", R"({"x": 3})", "3 4"},
    {"{{ 1 + 'a' }}", "", "ERR:t:1: unsupported operand type(s) for +: 'int' and 'str'"},
    {"{{ 'a' + 1 }}", "", "ERR:can only concatenate str (not \"int\") to str"},
    {"{{ 1 / 0 }}", "", "ERR:division by zero"},
    {"{{ 1 // 0 }}", "", "ERR:integer division or modulo by zero"},
    {"{{ 1 < 'a' }}", "", "ERR:'<' not supported between instances of 'int' and 'str'"},
    {"{{ 9223372036854775807 + 1 }}", "", "ERR:integer overflow"},
    {"{{ 2 ** 64 }}", "", "ERR:integer overflow"},
    {"{{ 'ab' * 100000000000 }}", "", "ERR:result is too large"},
    {"{{ '%s-%05.1f-%d-%x-%r' % ('a', 3.14159, 7, 255, 'q') }}", "", "a-003.1-7-ff-'q'"},
    {"{{ '%(a)s=%(b)d' % {'a': 'x', 'b': 2} }}", "", "x=2"},
    {"{{ '%s %s' % ('a',) }}", "", "ERR:not enough arguments for format string"},
    // Variables, attributes, subscripts, slices.
    {"{{ user.name }} {{ user['name'] }} {{ items[1] }} {{ items[-1] }} {{ items.0 }}",
     R"({"user": {"name": "ann"}, "items": ["a", "b", "c"]})", "ann ann b c a"},
    {"{{ s[1:3] }} {{ s[::-1] }} {{ s[:2] }} {{ s[-2:] }} {{ l[1:] }} {{ l[::2] }}",
     R"({"s": "hello", "l": [1, 2, 3]})", "el olleh he lo [2, 3] [1, 3]"},
    {"{{ 'héllo'[1] }} {{ 'héllo'|length }} {{ 'héllo'[1:3] }}", "", "é 5 él"},
    {"{{ s[::0] }}", R"({"s": "ab"})", "ERR:slice step cannot be zero"},
    {"[{{ missing }}] [{{ user.missing }}] [{{ items[9] }}]", R"({"user": {}, "items": []})", "[] [] []"},
    {"{{ missing.attr }}", "", "ERR:t:1: 'missing' is undefined"},
    {"{{ user.missing.deeper }}", R"({"user": {}})", "ERR:'dict object' has no attribute 'missing'"},
    {"{{ missing + 1 }}", "", "ERR:'missing' is undefined"},
    {"{{ missing() }}", "", "ERR:'missing' is undefined"},
    {"{{ 1() }}", "", "ERR:'int' object is not callable"},
    {"{% for x in missing %}{{ x }}{% else %}empty{% endfor %}{% if missing %}no{% endif %}", "", "empty"},
    {"{{ missing ~ 'x' }}{{ missing|length }}{{ missing|default('d') }}", "", "x0d"},
    {"{{ n.a.b }}", R"({"n": null})", "ERR:'None' has no attribute 'a'"},
    // String methods.
    {"{{ s.lower() }} {{ s.upper() }} {{ s.strip() }}|{{ s.strip(' H') }}|{{ s.lstrip() }}|{{ s.rstrip() }}|",
     R"({"s": " Hi Yo "})", " hi yo   HI YO  Hi Yo|i Yo|Hi Yo | Hi Yo|"},
    {"{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a b c'.split(none, 1) }} {{ 'a-b-c'.rsplit('-', 1) }}",
     "", "['a', 'b', '', 'c'] ['a', 'b'] ['a', 'b c'] ['a-b', 'c']"},
    {"{{ 'aaa'.replace('a', 'b', 2) }} {{ 'abc'.startswith('ab') }} {{ 'abc'.endswith(('x', 'c')) }}", "",
     "bba True True"},
    {"{{ '-'.join(['a', 'b']) }} {{ 'hello'.find('l') }} {{ 'hello'.count('l') }} {{ 'ab cd'.title() }}", "",
     "a-b 2 2 Ab Cd"},
    {"{{ 'abc'.capitalize() }} {{ '42'.isdigit() }} {{ 'a1'.isalpha() }} {{ '5'.zfill(3) }} {{ '{}-{:>4}'.format('a', 'b') }}",
     "", "Abc True False 005 a-   b"},
    {"{{ 'ÄÖÜ straße'.lower() }} {{ 'émile'.upper() }}", "", "äöü straße ÉMILE"},
    {"{{ 'x'.nosuch() }}", "", "ERR:'str object' has no attribute 'nosuch'"},
    {"{{ '-'.join([1]) }}", "", "ERR:sequence item 0: expected str instance, int found"},
    // Dict and list methods.
    {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %} {{ d.keys()|list }} {{ d.values()|list }}",
     R"({"d": {"b": 1, "a": 2}})", "b=1;a=2; ['b', 'a'] [1, 2]"},
    {"{{ d.get('a') }} {{ d.get('z') }} {{ d.get('z', 'dflt') }} {{ d['items'] }} {{ d.items }}",
     R"({"d": {"a": 1, "items": "key"}})", "1 None dflt key <function items>"},
    {"{% set l = [1] %}{% set _ = l.append(2) %}{{ l }} {{ l.index(2) }}", "", "[1, 2] 1"},
    // if / elif / else.
    {"{% if x > 1 %}big{% elif x == 1 %}one{% else %}small{% endif %}", R"({"x": 1})", "one"},
    {"{% if x is defined and x %}yes{% else %}no{% endif %}", R"({"x": 0})", "no"},
    {"{% if [] %}a{% elif {} %}b{% elif '' %}c{% elif 0.0 %}d{% else %}e{% endif %}", "", "e"},
    // for loops.
    {"{% for x in [1, 2, 3] %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
     "{{ loop.first|int }}{{ loop.last|int }}{{ loop.length }};{% endfor %}",
     "", "1032103;2121003;3210013;"},
    {"{% for x in 'abc' %}{{ loop.cycle('o', 'e') }}{{ loop.previtem }}{{ loop.nextitem }}|{% endfor %}", "",
     "ob|eac|ob|"},
    {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %}", "", "3,7,"},
    {"{% for k in {'x': 1, 'y': 2} %}{{ k }}{% endfor %}", "", "xy"},
    {"{% for x in range(10) if x is odd %}{{ x }}{{ ',' if not loop.last }}{% endfor %}", "", "1,3,5,7,9"},
    {"{% for x in [] %}x{% else %}none{% endfor %}", "", "none"},
    {"{% for r in rows %}{% for c in r %}{{ c }}{% endfor %};{% endfor %}", R"({"rows": [[1, 2], [3]]})",
     "12;3;"},
    {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "", "ERR:too many values to unpack (expected 2)"},
    {"{% for a, b in [[1]] %}{% endfor %}", "", "ERR:not enough values to unpack (expected 2, got 1)"},
    {"{% for x in 5 %}{% endfor %}", "", "ERR:'int' object is not iterable"},
    {"{% for x in none %}{% endfor %}", "", "ERR:'NoneType' object is not iterable"},
    {"{{ range(3)|list }} {{ range(1, 7, 2)|list }} {{ range(3, 0, -1)|list }} {{ range(0)|list }}", "",
     "[0, 1, 2] [1, 3, 5] [3, 2, 1] []"},
    {"{% for x in range(100000000) %}{% endfor %}", "", "ERR:over the limit of 100000"},
    {"{{ range(1, 2, 0) }}", "", "ERR:range() arg 3 must not be zero"},
    // set, scoping, namespace, with.
    {"{% set x = 1 %}{% set a, b = 2, 3 %}{{ x }}{{ a }}{{ b }}", "", "123"},
    {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}", "", "21"},
    {"{% set ns = namespace(n=0) %}{% for i in [1, 2, 3] %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}", "",
     "6"},
    {"{% set v %}Hello {{ name }}{% endset %}[{{ v }}]", R"({"name": "Bo"})", "[Hello Bo]"},
    {"{% set v | upper %}abc{% endset %}{{ v }}", "", "ABC"},
    {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]", "", "3[]"},
    {"{% set x.y = 1 %}", R"({"x": {}})", "ERR:cannot assign attribute on non-namespace object"},
    {"{% set d = dict(a=1, b='x') %}{{ d.a }}{{ d.b }}", "", "1x"},
    {"{% set j = joiner('+') %}{% for x in [1, 2] %}{{ j() }}{{ x }}{% endfor %}", "", "1+2"},
    // filter blocks.
    {"{% filter upper %}abc {{ 'd' }}{% endfilter %}", "", "ABC D"},
    {"{% filter replace('a', 'b')|upper %}aa{% endfilter %}", "", "BB"},
    // Filters.
    {"{{ missing|default('x') }} {{ ''|default('x') }} {{ ''|default('x', true) }} {{ none|d('y') }}", "",
     "x  x None"},
    {"{{ 'Hello'|lower }} {{ 'Hello'|upper }} {{ '  x  '|trim }} {{ 'xxhixx'|trim('x') }}", "", "hello HELLO x hi"},
    {"{{ 'aXbX'|replace('X', '-') }} {{ 'aaa'|replace('a', 'b', 1) }}", "", "a-b- baa"},
    {"{{ \"hello o'neil-smith\"|title }} {{ 'hELLO wORLD'|capitalize }}", "", "Hello O'neil-Smith Hello world"},
    {"{{ 'foo bar baz qux'|truncate(9) }}|{{ 'foo bar baz qux'|truncate(9, true) }}|"
     "{{ 'foo bar baz qux'|truncate(11, false, '!', 0) }}|{{ 'short'|truncate(3) }}",
     "", "foo...|foo ba...|foo bar!|short"},
    {"{{ [1, 2]|join }} {{ ['a', 'b']|join(', ') }} {{ users|join(',', attribute='n') }}",
     R"({"users": [{"n": "a"}, {"n": "b"}]})", "12 a, b a,b"},
    {"{{ 'héllo'|length }} {{ [1, 2]|count }} {{ {'a': 1}|length }}", "", "5 2 1"},
    {"{{ 5|length }}", "", "ERR:object of type 'int' has no len()"},
    {"{{ [3, 1]|first }} {{ [3, 1]|last }} {{ 'abc'|first }} [{{ []|first }}]", "", "3 1 a []"},
    {"{{ 'ab'|list }} {{ {'k': 1}|list }} {{ (1, 2)|list }}", "", "['a', 'b'] ['k'] [1, 2]"},
    {"{{ [3, 1, 2]|sort }} {{ [3, 1, 2]|sort(reverse=true) }} {{ ['b', 'A', 'c']|sort }} "
     "{{ ['b', 'A', 'c']|sort(case_sensitive=true) }}",
     "", "[1, 2, 3] [3, 2, 1] ['A', 'b', 'c'] ['A', 'b', 'c']"},
    {"{{ users|sort(attribute='age')|map(attribute='n')|join }}",
     R"({"users": [{"n": "a", "age": 30}, {"n": "b", "age": 20}]})", "ba"},
    {"{{ [1, 'a']|sort }}", "", "ERR:'<' not supported between instances of 'str' and 'int'"},
    {"{{ [1, 2, 3]|reverse|list }} {{ 'abc'|reverse }}", "", "[3, 2, 1] cba"},
    {"{{ [1, 2, 1, 3]|unique|list }} {{ ['a', 'A', 'b']|unique|list }}", "", "[1, 2, 3] ['a', 'b']"},
    {"{{ {'b': 1, 'a': 2}|dictsort }} {{ {'b': 1, 'a': 2}|dictsort(by='value', reverse=true) }}", "",
     "[('a', 2), ('b', 1)] [('a', 2), ('b', 1)]"},
    {"{{ {'a': 1}|items|list }} {{ missing|items|list }}", "", "[('a', 1)] []"},
    {"{{ ['a', 'b']|map('upper')|join }} {{ [1.5, 2.5]|map('round')|list }} {{ ['x']|map('replace', 'x', 'y')|join }}",
     "", "AB [2.0, 2.0] y"},
    {"{{ users|map(attribute='n', default='?')|join }}", R"({"users": [{"n": "a"}, {}]})", "a?"},
    {"{{ [1, 2, 3, 4]|select('even')|list }} {{ [1, 2, 3, 4]|reject('even')|list }} {{ [0, 1, '']|select|list }}",
     "", "[2, 4] [1, 3] [1]"},
    {"{{ [1, 2, 3]|select('divisibleby', 3)|list }} {{ [1, 5, 9]|select('>', 4)|list }} "
     "{{ ['a', 'b']|select('in', ['b'])|list }}",
     "", "[3] [5, 9] ['b']"},
    {"{{ users|selectattr('on')|map(attribute='n')|join }} {{ users|rejectattr('on')|map(attribute='n')|join }} "
     "{{ users|selectattr('n', 'equalto', 'b')|map(attribute='n')|join }}",
     R"({"users": [{"n": "a", "on": true}, {"n": "b", "on": false}]})", "a b b"},
    {"{{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ ['b', 'A']|min }} {{ users|max(attribute='a') }} [{{ []|max }}]",
     R"({"users": [{"a": 1}, {"a": 5}]})", "1 3 A {'a': 5} []"},
    {"{{ [1, 2, 3]|sum }} {{ [0.5, 1]|sum }} {{ users|sum(attribute='a') }} {{ [1]|sum(start=10) }}",
     R"({"users": [{"a": 1}, {"a": 5}]})", "6 1.5 6 11"},
    {"{{ -3|abs }} {{ (-2.5)|abs }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.567|round(2) }} {{ 2.1|round(0, 'ceil') }} "
     "{{ 2.9|round(method='floor') }} {{ 5|round }}",
     "", "3 2.5 2.0 4.0 2.57 3.0 2.0 5"},
    {"{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ '0x1A'|int(base=16) }} {{ 3.9|int }} "
     "{{ true|int }}",
     "", "42 4 0 -1 26 3 1"},
    {"{{ '1.5'|float }} {{ 'x'|float }} {{ 2|float }} {{ 'x'|float(1.0) }}", "", "1.5 0.0 2.0 1.0"},
    {"{{ 12|string ~ 'a' }} {{ none|string }} {{ [1]|string }}", "", "12a None [1]"},
    {"{{ 'a b&c/d'|urlencode }} {{ {'q': 'a b', 'x': '1/2'}|urlencode }} {{ [['k', 'v']]|urlencode }}", "",
     "a%20b%26c/d q=a+b&x=1%2F2 k=v"},
    {"{{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent(2, blank=true) }}|{{ 'a\nb'|indent('> ') }}",
     "", "a\n    b\n\n    c|  a\n  b|a\n  \n  b|a\n> b"},
    {"{{ '<a href=\"x\">&\\'</a>'|escape }} {{ '<b>'|e }} {{ '<b>'|safe }}", "",
     "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt; &lt;b&gt; <b>"},
    {"{{ '%s=%d'|format('a', 1) }} {{ '%(x)s'|format(x='y') }}", "", "a=1 y"},
    {"{{ 'ab'|center(6) }}| {{ 'one two  three'|wordcount }} {{ [1, 2, 3]|batch(2)|list }} [{{ {'a': 1}|attr('a') }}]",
     "", "  ab  | 3 [[1, 2], [3]] []"},
    {"{{ 'x'|pprint }}", "", "'x'"},
    {"{{ x|nosuch }}", "", "ERR:t:1: no filter named 'nosuch'"},
    {"{{ 'a'|truncate(1) }}", "", "ERR:expected length >= 3, got 1"},
    {"{{ 'a'|lower(1) }}", "", "ERR:filter lower takes at most 0 arguments (1 given)"},
    {"{{ 'a'|trim(bogus=1) }}", "", "ERR:filter trim got an unexpected keyword argument 'bogus'"},
    // The system's tojson and shquote.
    {"{{ {'b': 1, 'a': '<x> & y'}|tojson }}", "", "{\"a\":\"<x> & y\",\"b\":1}"},
    {"{{ [1, 2.5, none, true, 'é']|tojson }} {{ 'a\"b'|tojson }}", "", "[1,2.5,null,true,\"é\"] \"a\\\"b\""},
    {"{{ d|tojson }}", R"({"d": {"z": [1, {"y": 2, "x": 1}], "a": null}})", "{\"a\":null,\"z\":[1,{\"x\":1,\"y\":2}]}"},
    {"{{ missing|tojson }}", "", "ERR:json: unsupported type: Undefined"},
    {"{{ ('nan'|float)|tojson }}", "", "ERR:json: unsupported value: NaN"},
    {"{{ \"it's\"|shquote }} {{ ''|shquote }} {{ 'a b'|shquote }} {{ 5|shquote }}", "",
     "'it'\\''s' '' 'a b' '5'"},
    // Tests.
    {"{{ x is defined }} {{ y is undefined }} {{ n is none }} {{ n is not none }}", R"({"x": 1, "n": null})",
     "True True True False"},
    {"{{ 1 is number }} {{ 1.5 is float }} {{ 1 is integer }} {{ 1.0 is integer }} {{ true is boolean }} "
     "{{ false is false }} {{ true is true }} {{ 1 is true }}",
     "", "True True True False True True True False"},
    {"{{ 's' is string }} {{ {} is mapping }} {{ [] is sequence }} {{ 's' is iterable }} {{ 1 is iterable }} "
     "{{ range is callable }}",
     "", "True True True True False True"},
    {"{{ 4 is even }} {{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }}", "", "True True True False"},
    {"{{ 1 is eq 1 }} {{ 1 is equalto 2 }} {{ 1 is ne 2 }} {{ 1 is lt 2 }} {{ 2 is le 2 }} {{ 3 is gt 2 }} "
     "{{ 2 is ge 3 }} {{ [1, 2, 3]|select('==', 2)|list }} {{ [1, 2]|reject('<', 2)|list }}",
     "", "True False True True True True False [2] [2]"},
    {"{{ 1 is == 1 }}", "", "ERR:expected a test name, got '=='"},
    {"{{ 2 is in [1, 2] }} {{ 'abc' is lower }} {{ 'ABC' is upper }} {{ none is sameas none }} "
     "{{ 'upper' is filter }} {{ 'odd' is test }} {{ 'nope' is filter }} {{ 'x' is escaped }}",
     "", "True True True True True True False False"},
    {"{{ l is sameas l }} {{ [1] is sameas [1] }}", R"({"l": [1]})", "True False"},
    {"{{ x is nosuchtest }}", "", "ERR:no test named 'nosuchtest'"},
    // Parse errors name the template and the line.
    {"line1\n{% bogus %}", "", "ERR:t:2: unknown tag 'bogus'"},
    {"{% if true %}x", "", "ERR:unexpected end of template, expected 'elif' or 'else' or 'endif'"},
    {"{% endfor %}", "", "ERR:unexpected 'endfor' tag"},
    {"{{ 1 + }}", "", "ERR:unexpected end of print statement"},
    {"{{ 'abc }}", "", "ERR:unterminated string"},
    {"{{ x", "", "ERR:unexpected end of template, expected end of print statement"},
    {"{# open", "", "ERR:missing end of comment tag"},
    {"{% raw %}x", "", "ERR:missing end of raw directive"},
    {"{{ a $ b }}", "", "ERR:unexpected char \"$\""},
    {"{% for %}{% endfor %}", "", "ERR:expected a name to assign to"},
    {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "", "ERR:block 'a' defined twice"},
    {"{% macro m(a=1, b) %}{% endmacro %}", "", "ERR:non-default argument follows default argument"},
    {"{{ f(a=1, 2) }}", "", "ERR:positional argument follows keyword argument"},
    {"{{ 99999999999999999999 }}", "", "ERR:out of range"},
    {"\n\n{{ x.y.z }}", "", "ERR:t:3: 'x' is undefined"},
};

// Holds no state: the row comes from GetParam() and the renderer is built inside the test body, so
// one case cannot affect the next.
class ConformanceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConformanceTest, Renders) {
  const Case& c = GetParam();
  auto r = New();
  ASSERT_TRUE(r.has_value());
  auto out = r->Render(c.tmpl, "t", ParseData(c.data));
  std::string want = c.want;
  if (want.starts_with("ERR:")) {
    // The streamed *out is evaluated only when the assertion fails, which is exactly when out
    // holds a value. The same holds for out.error() in the success branch.
    ASSERT_FALSE(out.has_value()) << "template: " << c.tmpl << "\noutput: " << *out;
    // substr(4) drops the "ERR:" marker. A fragment search is used because the full text also
    // carries the renderer's "parsing template t: " or "rendering template t: " in front.
    EXPECT_NE(out.error().Text().find(want.substr(4)), std::string::npos)
        << "template: " << c.tmpl << "\nerror: " << out.error().Text();
    // The renderer wraps the engine's error, so As has to find the TemplateError beneath the outer
    // message. This keeps the structured name and line available to callers, not just the text.
    EXPECT_TRUE(out.error().As<TemplateError>()) << out.error().Text();
  } else {
    ASSERT_TRUE(out.has_value()) << "template: " << c.tmpl << "\nerror: " << out.error().Text();
    // The comparison is exact, white space included, because Render does not trim. It also pins
    // arithmetic that differs from Python: 2 ** 3 ** 2 groups from the left, (2 ** 3) ** 2 = 64,
    // where Python gives 512, and - 2 ** 2 is (-2) ** 2 = 4, where Python gives -4.
    EXPECT_EQ(*out, want) << "template: " << c.tmpl;
  }
}

// Tests are numbered by position in the table, as in Table/ConformanceTest.Renders/0 for the first
// row. Inserting a row shifts the numbers after it, so the template text printed on failure is the
// steadier way to find a case.
INSTANTIATE_TEST_SUITE_P(Table, ConformanceTest, ::testing::ValuesIn(kCases));

// A scratch directory with template files, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A failed ASSERT here is fatal, and googletest then skips
  // the test body, so the bodies can dereference renderer_ without checking it.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kpz-tmpl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto r = New();
    ASSERT_TRUE(r.has_value());
    // The renderer is moved out of the result into the optional, since it can only be obtained
    // once New() has succeeded.
    renderer_.emplace(std::move(*r));
  }
  // googletest calls this even when the test body stopped at a failed ASSERT, so the directory
  // does not outlive a failing test.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Creates or overwrites a file in the scratch directory and returns its absolute path. Tests
  // splice that path into include and extends tags, because the file system loader takes absolute
  // names as they are.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps the byte count equal to text.size(), which the exact size limits rely on.
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed back.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
  // Optional because Renderer's default constructor is private: the fixture can be constructed
  // before there is a renderer to hold.
  std::optional<Renderer> renderer_;
};

TEST(IsTemplateTest, DetectsExpressionsAndStatementsOnly) {
  EXPECT_TRUE(IsTemplate("{{ x }}"));
  EXPECT_TRUE(IsTemplate("pre {% if x %}{% endif %}"));
  // An opening marker is enough, even unclosed. Such text counts as a template, so rendering it
  // can report the syntax error.
  EXPECT_TRUE(IsTemplate("a{{"));
  // A text whose only markup is a comment does not count, although the engine would remove the
  // comment if it were rendered.
  EXPECT_FALSE(IsTemplate("{# just a comment #}"));
  // A single brace or a lone closing marker does not count either; the search is for the two
  // opening pairs.
  EXPECT_FALSE(IsTemplate("plain { text } %}"));
  EXPECT_FALSE(IsTemplate(""));
}

TEST(RenderInlineTest, LimitIsExactly4096Bytes) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  // The expression "{{ 'x' }}" takes 9 bytes and the filler 4096 - 9 = 4087, so the text lands
  // exactly on the limit, which is still allowed.
  std::string ok = "{{ 'x' }}" + std::string(kMaxInlineBytes - 9, 'a');
  ASSERT_EQ(ok.size(), 4096u);
  auto out = r->RenderInline(ok, "parameter KPZ_X", Data());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The 9-byte expression renders to one byte: 1 + 4087 = 4088. The limit applies to the source,
  // not to the result.
  EXPECT_EQ(out->size(), 4088u);

  // Over the limit fails before parsing: the broken tag is never seen.
  std::string big = "{{ " + std::string(kMaxInlineBytes - 2, 'a');
  // "{{ " is 3 bytes and the filler 4096 - 2 = 4094, giving 4097, one byte over.
  ASSERT_EQ(big.size(), 4097u);
  out = r->RenderInline(big, "parameter KPZ_X", Data());
  ASSERT_FALSE(out.has_value());
  // The absence of a "parsing" prefix shows that the size check answered, since this unclosed
  // expression would otherwise have failed in the parser.
  EXPECT_EQ(out.error().Text(), "parameter KPZ_X is 4097 bytes, over the 4096-byte limit for an inline template");
}

TEST(RenderInlineTest, TrimsWhileRenderKeepsWhiteSpace) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  Data d;
  // The value brings its own surrounding white space, so the test can tell trimming of the
  // finished output from trimming of the template source.
  d.Set("v", Value("  padded \n"));
  // Trimming happens after rendering, so the spaces and line feed that came from the value
  // disappear along with those written in the template.
  auto in = r->RenderInline("\n {{ v }}\t\n", "x", d);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, "padded");
  auto full = r->Render("\n {{ v }}\t\n", "x", d);
  ASSERT_TRUE(full.has_value());
  // The pieces are "\n " from the template, "  padded \n" from the value and "\t\n" from the
  // template. The last line feed stays, although Jinja2 drops a single trailing newline by
  // default.
  EXPECT_EQ(*full, "\n   padded \n\t\n");
}

TEST(RenderInlineTest, ErrorsNameTheCallerAndTheInlineTemplate) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  auto out = r->RenderInline("{{ x | nope }}", "the username expression", Data());
  ASSERT_FALSE(out.has_value());
  // Two names appear: the caller's description of the text, then the engine's name for the
  // template with its line. The prefix is "parsing" because an unknown filter is refused before
  // anything runs, so the undefined x is not reached.
  EXPECT_EQ(out.error().Text(), "parsing the username expression: /kpz-inline:1: no filter named 'nope'");
  // The typed error is found through the renderer's wrapping, and it carries the loader name, not
  // the caller's description.
  auto tmpl_err = out.error().As<TemplateError>();
  ASSERT_TRUE(tmpl_err);
  EXPECT_EQ(tmpl_err->name(), "/kpz-inline");
  EXPECT_EQ(tmpl_err->line(), 1);

  out = r->RenderInline("ok\n{{ a.b }}", "parameter KPZ_HOST", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "rendering parameter KPZ_HOST: /kpz-inline:2: 'a' is undefined");
}

TEST(RenderInlineTest, CanIncludeOnlyItselfAndThatStops) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  // The loader holds this text under "/kpz-inline", so the include finds itself at each level
  // until the default max_include_depth of 32 ends it.
  auto out = r->RenderInline("x{% include '/kpz-inline' %}", "p", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Text().find("nest more than 32 levels deep"), std::string::npos) << out.error().Text();

  // The result must not depend on whether this path exists on the machine: the inline loader knows
  // a single name and has no file system behind it.
  out = r->RenderInline("{% include '/etc/hostname' %}", "p", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Text().find("template \"/etc/hostname\" not found"), std::string::npos)
      << out.error().Text();
  // The lookup still fails, but "ignore missing" turns a not-found error into empty output,
  // leaving "a" followed by "b".
  out = r->RenderInline("a{% include '/etc/hostname' ignore missing %}b", "p", Data());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ab");
}

TEST_F(FilesTest, FileLimitIsExactly262144Bytes) {
  // "{{ 1 }}" takes 7 bytes, so 7 + (262144 - 7) puts the file exactly on the limit.
  std::string ok = Write("ok.j2", "{{ 1 }}" + std::string(kMaxFileBytes - 7, 'x'));
  auto out = renderer_->RenderFile(ok, Data());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The 7-byte expression becomes the single byte "1", which makes the output 6 bytes shorter than
  // the file.
  EXPECT_EQ(out->size(), kMaxFileBytes - 6);

  // One byte over the limit, with no markup in it, so size is the only thing that can make this
  // file fail.
  std::string big = Write("big.j2", std::string(kMaxFileBytes + 1, 'x'));
  out = renderer_->RenderFile(big, Data());
  ASSERT_FALSE(out.has_value());
  // The size comes from the file's status, so the refusal happens before the content is read.
  EXPECT_EQ(out.error().Text(),
            "template " + big + " is 262145 bytes, over the 262144-byte limit; is this the file you meant?");
}

TEST_F(FilesTest, FileFailures) {
  // The scratch directory itself serves as the path. stat succeeds on it, so the separate
  // directory check has to catch it.
  auto out = renderer_->RenderFile(dir_, Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "template " + dir_ + " is a directory");

  std::string missing = dir_ + "/missing.j2";
  out = renderer_->RenderFile(missing, Data());
  ASSERT_FALSE(out.has_value());
  // The path shows up twice: once from the renderer's own message and once from the wrapped stat
  // error.
  EXPECT_EQ(out.error().Text(), "reading template " + missing + ": stat " + missing + ": no such file or directory");

  std::string bad = Write("bad.j2", "a\nb\n{% for %}");
  out = renderer_->RenderFile(bad, Data());
  ASSERT_FALSE(out.has_value());
  // Both forms of the name are pinned: the bare base name in the renderer's prefix and
  // "kpz-template:bad.j2" in the engine's message. The line is 3 because two lines of text precede
  // the broken tag.
  EXPECT_EQ(out.error().Text(),
            "parsing template bad.j2: kpz-template:bad.j2:3: expected a name to assign to, got end of statement block");
}

TEST_F(FilesTest, IncludeExtendsAndBlocks) {
  // The root of a three-level chain, child to mid to base. It decides the layout, and its final
  // line feed reaches the output because Render keeps it.
  Write("base.j2", "<{% block head %}base-head{% endblock %}|{% block body %}base-body{% endblock %}>\n");
  // Overrides only the body block, so head passes through this level untouched; super() reaches
  // the base version.
  Write("mid.j2", "{% extends '" + dir_ + "/base.j2' %}{% block body %}mid[{{ super() }}]{% endblock %}");
  // Reads who from the including template and sets leaked, so one file can test both directions:
  // what an include can see and what it leaves behind.
  Write("part.j2", "part {{ who }}{% set leaked = 1 %}");
  std::string child = Write("child.j2",
                            "ignored text{% extends '" + dir_ +
                                "/mid.j2' %}{% set who = 'c' %}"
                                "{% block head %}{% include '" + dir_ +
                                "/part.j2' %}{{ leaked|default('-') }}{% endblock %}"
                                "{% block body %}child({{ super() }}){% endblock %}");
  auto out = renderer_->RenderFile(child, Data());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Text ahead of the extends tag is output, despite the wording used for it. After that, head
  // gives "part c" because the include sees who, then "-" because leaked did not escape the
  // include. In body, super() climbs one level at a time: the child wraps mid's version, which
  // wraps "base-body".
  EXPECT_EQ(*out, "ignored text<part c-|child(mid[base-body])>\n");

  // The same partial, now cut off from the including template's variables. who is undefined there
  // and prints as nothing, so just "part " remains.
  std::string iso = Write("iso.j2", "{% set who = 'x' %}{% include '" + dir_ + "/part.j2' without context %}");
  out = renderer_->RenderFile(iso, Data());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "part ");
}

TEST_F(FilesTest, ErrorsInIncludedTemplatesNameThatTemplate) {
  // The division fails when executed, not when parsed, so the error arises while the outer
  // template is already running.
  std::string inner = Write("inner.j2", "line1\n{{ 1 // 0 }}");
  std::string outer = Write("outer.j2", "{% include '" + inner + "' %}");
  auto out = renderer_->RenderFile(outer, Data());
  ASSERT_FALSE(out.has_value());
  // The prefix names the template the caller asked for, while the location names the file and line
  // that failed. The inner file appears under its full path because the include named it that way,
  // and it gets no "kpz-template:" prefix.
  EXPECT_EQ(out.error().Text(), "rendering template outer.j2: " + inner + ":2: integer division or modulo by zero");
}

TEST_F(FilesTest, SelfIncludeAndSelfExtendStopCleanly) {
  std::string self = dir_ + "/self.j2";
  // The first level is served as "kpz-template:self.j2", but the tag names the path on disk. From
  // the second level on, the file is read through the file system loader and includes itself by
  // the same path.
  Write("self.j2", "x{% include '" + self + "' %}");
  auto out = renderer_->RenderFile(self, Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Text().find("nest more than 32 levels deep through include, import or extends"), std::string::npos);

  std::string ext = dir_ + "/ext.j2";
  // Inheritance counts against the same depth limit as inclusion, so a template that is its own
  // parent ends with the same message.
  Write("ext.j2", "{% extends '" + ext + "' %}");
  out = renderer_->RenderFile(ext, Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Text().find("nest more than 32 levels deep"), std::string::npos);

  // The in-memory name of a Render template refers to itself as well.
  out = renderer_->Render("{% include 'kpz-template:me' %}", "me", Data());
  ASSERT_FALSE(out.has_value());
  // Here the recursion goes through the fallback loader's own text, so the depth limit is shown to
  // hold without any file being involved.
  EXPECT_NE(out.error().Text().find("nest more than 32 levels deep"), std::string::npos);
}

// Hostile nesting fails with an error instead of exhausting the stack.
TEST(RobustnessTest, DeepNestingFailsCleanly) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  // Far beyond the default max_nesting of 128, and large enough to make unbounded recursion in the
  // parser likely to overflow the stack.
  const int n = 20000;
  const std::string cases[] = {
      "{{ " + std::string(n, '(') + "1" + std::string(n, ')') + " }}",
      "{{ " + std::string(n, '[') + std::string(n, ']') + " }}",
      "{{ " + std::string(n, '-') + "1 }}",
      [&] {
        std::string s = "{{ 1";
        // A chain such as 1+1+1 has no brackets, yet each operator takes the expression before it
        // as its left operand, so a long chain can become a deep tree. It has to be refused like
        // the bracketed cases.
        for (int i = 0; i < n; ++i) s += "+1";
        return s + " }}";
      }(),
      [&] {
        std::string s = "{{ x";
        // Filters stack in the same way: each one takes the result of the whole chain before it as
        // its input.
        for (int i = 0; i < n; ++i) s += "|lower";
        return s + " }}";
      }(),
      [&] {
        std::string s;
        // The tags are left open on purpose. The nesting error has to come before the parser
        // reaches the end and could complain about a missing endif.
        for (int i = 0; i < n; ++i) s += "{% if 1 %}";
        return s;
      }(),
      [&] {
        std::string s = "{{ ";
        for (int i = 0; i < n; ++i) s += "not ";
        return s + "1 }}";
      }(),
  };
  for (const auto& tmpl : cases) {
    auto out = r->Render(tmpl, "deep", Data());
    // Only the start of the template is printed, since the whole text runs to tens of thousands of
    // characters or more.
    ASSERT_FALSE(out.has_value()) << tmpl.substr(0, 40);
    EXPECT_NE(out.error().Text().find("nested too deeply"), std::string::npos) << out.error().Text();
  }

  // 5000 levels is well past the 512 that Value::FromJSON accepts. The refusal is expected from
  // the conversion to Value, after the JSON library has parsed the document.
  std::string deep_json = std::string(5000, '[') + std::string(5000, ']');
  auto v = Value::FromJSON(nlohmann::json::parse(deep_json));
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Text().find("nested deeper than 512 levels"), std::string::npos);

}

TEST(EnvironmentTest, FiltersAndLimits) {
  Environment env;
  // The bare engine ships a tojson of its own, which is why New() replaces that filter but adds
  // shquote.
  EXPECT_TRUE(env.HasFilter("tojson"));
  EXPECT_FALSE(env.HasFilter("shquote"));
  // The engine's own tojson escapes HTML characters; the renderer's does not.
  auto out = env.RenderString("t", "{{ '<&>'|tojson }}", Data());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "\"\\u003c\\u0026\\u003e\"");

  // A base::Error is true when it holds a failure, so EXPECT_TRUE means the call was refused:
  // upper already exists. ReplaceFilter is the way to change an existing filter.
  EXPECT_TRUE(env.AddFilter("upper", [](const Value& v, const std::vector<Value>&, const Kwargs&) {
    return base::Result<Value>(v);
  }));
  // The mirror case: replacing a name that does not exist is refused, so a misspelt name cannot
  // quietly register a new filter.
  EXPECT_TRUE(env.ReplaceFilter("nosuch", [](const Value& v, const std::vector<Value>&, const Kwargs&) {
    return base::Result<Value>(v);
  }));
  // ASSERT_FALSE here means the filter was accepted. It repeats the printed form of its input and
  // appends the first argument if there is one.
  ASSERT_FALSE(env.AddFilter("twice", [](const Value& v, const std::vector<Value>& args, const Kwargs&) {
    return base::Result<Value>(Value(v.Str() + v.Str() + (args.empty() ? "" : args[0].Str())));
  }));
  // 'ab' with '!' gives "ab" + "ab" + "!" = "abab!". Applying it through map shows that an added
  // filter can also be looked up by name from a higher-order built-in; without an argument, "x"
  // becomes "xx".
  out = env.RenderString("t", "{{ 'ab'|twice('!') }} {{ ['x']|map('twice')|join }}", Data());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "abab! xx");

  // A filter's own error fails the rendering at its line, keeping the cause.
  base::Error cause = base::NewError("boom");
  // The lambda captures the error object itself, so the test can later ask whether that same error
  // is still inside the one returned.
  ASSERT_FALSE(env.AddFilter("fail", [cause](const Value&, const std::vector<Value>&, const Kwargs&) {
    return base::Result<Value>(base::Fail(cause));
  }));
  out = env.RenderString("t", "\n{{ 1|fail }}", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "t:2: boom");
  // The location is added by wrapping, so a caller can still recognise the filter's original
  // error.
  EXPECT_TRUE(out.error().Is(cause));

  Limits limits;
  // Small enough to reach exactly: five passes of "ab" make 10 bytes, which is allowed, and the
  // "x" after the loop is the eleventh.
  limits.max_output_bytes = 10;
  // range(5) in the first template sits right on this bound and passes, so both limits are
  // inclusive.
  limits.max_range = 5;
  env.SetLimits(limits);
  out = env.RenderString("t", "{% for i in range(5) %}ab{% endfor %}x", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "t:1: output is over the limit of 10 bytes");
  out = env.RenderString("t", "{{ range(6) }}", Data());
  ASSERT_FALSE(out.has_value());
  // The count is checked by the range() call, before anything loops over the result, so no items
  // need to be produced to get this error.
  EXPECT_EQ(out.error().Text(), "t:1: range() would produce 6 items, over the limit of 5");
}

TEST(EncodingTest, JSONEncodeAndShellQuote) {
  Dict d;
  // The last three bytes are U+2028 in UTF-8. It has to come out as an escape, while <, > and & in
  // the same string stay as they are.
  d.Set("z", Value("a<b>&c\xE2\x80\xA8"));
  // Added after "z" but expected first in the text, which shows that encoding orders keys by their
  // bytes and not by insertion.
  d.Set("a", Value(List{Value(1), Value(2.5), Value::None()}));
  auto s = JSONEncode(Value(d));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "{\"a\":[1,2.5,null],\"z\":\"a<b>&c\\u2028\"}");
  // Undefined has no JSON form and is an error, unlike None, which becomes null.
  EXPECT_FALSE(JSONEncode(Value::Undefined()).has_value());
  // Within single quotes the shell has no escape for a quote, so the text closes the quotes, adds
  // an escaped quote and opens them again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  // An empty text still has to yield a pair of quotes; without them the shell would see no
  // argument at all.
  EXPECT_EQ(ShellQuote(""), "''");
}

TEST(DataTest, FromJSON) {
  auto d = DataFromJSON(nlohmann::json::parse(R"({"b": 1, "a": [true, null, 1.0, "s"]})"));
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(d->Find("a"), nullptr);
  // Values print in Python style: true becomes True, null becomes None, and 1.0 stays a float
  // instead of turning into 1.
  EXPECT_EQ(d->Find("a")->Str(), "[True, None, 1.0, 's']");
  // Variables need names, so an array or null at the top level has nothing to offer and is
  // refused, not treated as empty data.
  EXPECT_FALSE(DataFromJSON(nlohmann::json::parse("[1]")).has_value());
  EXPECT_FALSE(DataFromJSON(nlohmann::json::parse("null")).has_value());

  // An ordered document keeps its member order for iteration.
  auto v = Value::FromJSON(nlohmann::ordered_json::parse(R"({"z": 1, "a": 2})"));
  ASSERT_TRUE(v.has_value());
  // "z" stays ahead of "a" because the source was ordered_json; plain nlohmann::json sorts its
  // keys and would have put "a" first.
  EXPECT_EQ(v->Str(), "{'z': 1, 'a': 2}");
}

TEST(ContextTest, AnEndedContextStopsTheRenderingWithItsError) {
  // Two nested loops make 100000 * 100000 = 10 billion passes. Each range sits exactly on the
  // default limit and the body prints nothing, so neither the range limit nor the output limit
  // ends the run early.
  const std::string endless =
      "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}";
  auto r = New();
  ASSERT_TRUE(r.has_value());
  base::Context cancelled = base::Context::Background().WithCancel();
  // Cancelled before the rendering begins, so the result does not depend on timing.
  cancelled.Cancel();
  r->SetContext(cancelled);
  auto out = r->RenderInline(endless, "parameter KPZ_X", Data());
  ASSERT_FALSE(out.has_value());
  // The context's error must still be recognisable under both the engine's and the renderer's
  // wrapping, so callers can tell a cancelled run from a faulty template.
  EXPECT_TRUE(base::IsCanceled(out.error())) << out.error().Text();
  EXPECT_EQ(out.error().Text(), "rendering parameter KPZ_X: /kpz-inline:1: rendering stopped: context canceled");

  // Replaces the cancelled context, and the same renderer is used again: a stopped rendering
  // leaves nothing behind that blocks the next.
  r->SetContext(base::Context::Background().WithTimeout(std::chrono::milliseconds(50)));
  // The macro passes n on unchanged, so m(1) calls itself without an end of its own, running
  // 100000 loop passes before each further call. The deadline has to be noticed inside macro calls
  // as well as in top-level loops.
  out = r->Render("{% macro m(n) %}{% for i in range(100000) %}{% endfor %}{{ m(n) if n }}{% endmacro %}{{ m(1) }}",
                  "t", Data());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::IsDeadlineExceeded(out.error())) << out.error().Text();

  // A live context changes nothing.
  r->SetContext(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  // The 60-second limit is far more than three passes need, so this checks that having a context
  // does not alter the output.
  out = r->RenderInline("{% for i in range(3) %}{{ i }}{% endfor %}", "x", Data());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "012");
}

TEST(EncodingTest, JSONTellsACycleFromDeepNesting) {
  auto r = New();
  ASSERT_TRUE(r.has_value());
  // Each pass wraps the previous list in another, so 600 passes give 601 nested lists. That is
  // legitimate data and must not be mistaken for a cycle, although it is deeper than
  // Value::FromJSON would accept. A namespace carries the list because a plain set inside a loop
  // is lost when the pass ends.
  auto deep = r->Render("{% set ns = namespace(l=[]) %}{% for i in range(600) %}{% set ns.l = [ns.l] %}{% endfor %}"
                        "{{ (ns.l|tojson)[:4] }}",
                        "t", Data());
  ASSERT_TRUE(deep.has_value()) << deep.error().Text();
  // The slice keeps the first four characters, which are all opening brackets; that is enough to
  // show the encoding succeeded.
  EXPECT_EQ(*deep, "[[[[");
  // A container that would hold itself is refused where it would be made.
  for (const char* t : {"{% set l = [] %}{% set _ = l.append(l) %}", "{% set l = [[]] %}{% set _ = l[0].append(l) %}",
                        "{% set d = {} %}{% set _ = d.update(x=[d]) %}", "{% set ns = namespace() %}{% set ns.me = [ns] %}"}) {
    // The four templates try different routes: a list appended to itself, a list appended to its
    // own element, a dict updated with a list holding it, and a namespace attribute. In the second
    // and third the cycle runs through two containers, so comparing the new item with its direct
    // holder would not be enough. None of them encodes or prints the value, so the error must come
    // from the change itself.
    auto cycle = r->Render(t, "t", Data());
    ASSERT_FALSE(cycle.has_value()) << t;
    EXPECT_NE(cycle.error().Text().find("cannot hold itself"), std::string::npos) << cycle.error().Text();
  }
}

}  // namespace
}  // namespace kpz::tmpl
