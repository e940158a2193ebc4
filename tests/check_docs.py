#!/usr/bin/env python3
"""Checks README.md and the pages under docs/: every link to a file of the
project leads to one that exists, and every program they show (a ```c or
```cpp block with a main function) is word for word the file in examples/
that the text before it links to, which the tests build and run.

Usage: check_docs.py ROOT"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
pages = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))
link = re.compile(r'\]\(([^)\s]+)\)')
fence = re.compile(r'^```(\w*)$')
failures = []
shown = 0

for page in pages:
    name = page.relative_to(root)
    text = page.read_text(encoding='utf-8')
    for target in link.findall(text):
        if re.match(r'[a-z]+:', target) or target.startswith('#'):
            continue
        path = target.split('#')[0]
        if path and not (page.parent / path).exists():
            failures.append(f'{name}: the link to {target} leads nowhere')
    prose, block, language = [], None, None
    for line in text.split('\n'):
        opening = fence.match(line)
        if block is None:
            if opening and opening.group(1):
                block, language = [], opening.group(1)
            else:
                prose.append(line)
            continue
        if line != '```':
            block.append(line)
            continue
        code = '\n'.join(block) + '\n'
        if language in ('c', 'cpp') and re.search(r'\bint main\(', code):
            examples = [t for t in link.findall('\n'.join(prose)) if re.search(r'(^|/)examples/[^/]+$', t)]
            if not examples:
                failures.append(f'{name}: a {language} program follows no link to its file in examples/')
            else:
                source = page.parent / examples[-1]
                if not source.exists() or source.read_text(encoding='utf-8') != code:
                    failures.append(f'{name}: the copy of {examples[-1]} differs from the file')
                else:
                    shown += 1
        prose, block = [], None

for failure in failures:
    print(failure)
print(f'{len(pages)} pages, {shown} programs shown as they are, {len(failures)} failures')
sys.exit(1 if failures else 0)
