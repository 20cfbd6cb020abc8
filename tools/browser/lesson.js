// Predictions, checked on the spot. Each answer folded under a question
// stays shut until the learner has checked a prediction against it, or
// asked to see it without predicting. Where the answer holds an output that
// ctest checks, the prediction is compared with it line by line; where it
// holds a sanitizer's report, with the kind of error its ERROR line names;
// where it is prose, the prediction stays beside it for the learner to
// judge. Predictions and verdicts are kept in this browser only.
(function () {
  "use strict";

  function twoDigits(number) {
    return (number < 10 ? "0" : "") + number;
  }

  // A prediction's lines as typed, each indented by 4 spaces, without the
  // blank lines at its end.
  function indented(text) {
    var lines = text.replace(/\r\n?/g, "\n").split("\n");
    while (lines.length && lines[lines.length - 1].trim() === "") {
      lines.pop();
    }
    return lines.map(function (line) { return "    " + line; });
  }

  // What answers.md says of the first check: right, not right, the answer
  // opened before any prediction was checked, or nothing checked.
  var FIRST_CHECKS = {right: "right", wrong: "not right", shown: "shown without predicting",
                      judged: "not checked"};

  // The lines of one question's group in answers.md, or none when nothing
  // was typed and its answer was not opened.
  function questionLines(question, record) {
    if (!record || record.state === null && record.values.every(function (value) {
      return value.trim() === "";
    })) {
      return [];
    }
    var kinds = question.kinds.concat(question.why ? ["why"] : []);
    var value = function (kind) {
      var at = kinds.indexOf(kind);
      return at >= 0 && at < record.values.length ? record.values[at] : "";
    };
    var lines = ["Question: " + question.id,
                 "First check: " + (FIRST_CHECKS[record.state] || "not checked")];
    if (kinds.indexOf("output") >= 0) {
      lines = lines.concat(["Standard output, as predicted:", ""], indented(value("output")), [""]);
    }
    var error = kinds.indexOf("report") >= 0 ? value("report") :
      indented(value("errors")).map(function (line) { return line.trim(); }).join(" / ");
    if (kinds.indexOf("report") >= 0 || kinds.indexOf("errors") >= 0) {
      lines.push("Standard error, as predicted: " +
        (saysNothing(error) ? "none" : error.replace(/\s+/g, " ").trim()));
    }
    var why = value(kinds.indexOf("prose") >= 0 ? "prose" : "why");
    if (why.trim() !== "") {
      lines = lines.concat(["Why:", ""], indented(why), [""]);
    }
    return lines;
  }

  // answers.md: a heading per exercise, experiment and mistake with a
  // question answered or shown, and under it a group per such question.
  function answersText(manifest, recordOf, when) {
    var out = ["# My answers", "", "Saved from the students' edition on " +
      when.getFullYear() + "-" + twoDigits(when.getMonth() + 1) + "-" +
      twoDigits(when.getDate()) + " " + twoDigits(when.getHours()) + ":" +
      twoDigits(when.getMinutes()) + ". This file is your word, like any hand-in.", ""];
    var items = [];
    var groups = Object.create(null);
    manifest.forEach(function (page) {
      page.questions.forEach(function (question) {
        var lines = questionLines(question, recordOf(page.page, question.number));
        if (!lines.length) {
          return;
        }
        if (!groups[question.item]) {
          groups[question.item] = [];
          items.push(question.item);
        }
        groups[question.item].push(lines);
      });
    });
    items.forEach(function (item) {
      out.push("## " + item, "");
      groups[item].forEach(function (lines) {
        out = out.concat(lines);
        if (lines[lines.length - 1] !== "") {
          out.push("");
        }
      });
    });
    while (out[out.length - 1] === "") {
      out.pop();
    }
    return out.join("\n") + "\n";
  }

  // The functions that decide a verdict, given no page: for the site's
  // tests to run a table of cases in one go.
  window.swapDemoLesson = {
    linesOf: linesOf, wordsOf: wordsOf, errorKinds: errorKinds, kindMatches: kindMatches,
    kindIsRight: kindIsRight, compareLines: compareLines, spacesDiffer: spacesDiffer, saysNothing: saysNothing,
    keptRecord: keptRecord, answersText: answersText
  };

  var main = document.querySelector("main[data-page]");
  if (!main) {
    return;
  }
  var storePrefix = "swap-demo:" + main.getAttribute("data-page") + ":";
  var questions = [];

  // What is kept of a prediction: a box's text, cut to this many
  // characters, so that a page reloads at once whatever was pasted.
  var KEPT_CHARACTERS = 4000;
  var STATES = ["right", "wrong", "shown", "judged"];

  // A kept prediction as this script wrote it, or null: storage may hold
  // anything, from another version of the page or typed by hand.
  function keptRecord(value) {
    if (!value || typeof value !== "object" || Array.isArray(value) ||
        !Array.isArray(value.values)) {
      return null;
    }
    return {
      values: value.values.map(function (text) {
        return typeof text === "string" ? text.slice(0, KEPT_CHARACTERS) : "";
      }),
      state: STATES.indexOf(value.state) >= 0 ? value.state : null
    };
  }

  function load(number) {
    try {
      return keptRecord(JSON.parse(window.localStorage.getItem(storePrefix + number)));
    } catch (e) {
      return null;
    }
  }

  function save(question) {
    try {
      window.localStorage.setItem(storePrefix + question.number, JSON.stringify({
        values: question.fields.map(function (f) {
          return f.input.value.slice(0, KEPT_CHARACTERS);
        }),
        state: question.state
      }));
    } catch (e) {
      // Storage may be off; the verdict still shows until the page is left.
    }
  }

  function element(tag, attributes, text) {
    var made = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      made.setAttribute(name, attributes[name]);
    });
    if (text !== undefined) {
      made.textContent = text;
    }
    return made;
  }

  // The lines of a text, ignoring spaces at their ends and blank lines at
  // the end of it all.
  function linesOf(text) {
    var lines = text.replace(/\r\n?/g, "\n").split("\n").map(function (line) {
      return line.replace(/\s+$/, "");
    });
    while (lines.length && lines[lines.length - 1] === "") {
      lines.pop();
    }
    return lines;
  }

  // Words that name no kind of error: "attempting double-free" is a double
  // free, and "detected memory leaks" a memory leak.
  var NOT_A_KIND = ["a", "an", "the", "of", "on", "is", "was", "which", "detected", "attempting"];

  // The words of a kind of error, as a comparison sees them: lower case,
  // without a plural's s, and without the words that name no kind.
  function wordsOf(text) {
    return (text.toLowerCase().match(/[a-z0-9]+/g) || []).filter(function (word) {
      return NOT_A_KIND.indexOf(word) < 0;
    }).map(function (word) {
      return word.length > 3 ? word.replace(/s$/, "") : word;
    });
  }

  // The kind of error a report's ERROR line names, such as
  // heap-use-after-free, and the shorter name its SUMMARY line gives it,
  // such as bad-free, when the page shows one.
  function errorKinds(report) {
    var lines = report.split("\n");
    var named = function (label) {
      var line = lines.filter(function (l) { return l.indexOf(label + ": ") >= 0; })[0];
      // Cut what follows the kind: an address (" on address 0x...", ": 0x..."),
      // or the file and function of a SUMMARY ("main.cpp:20 in main").
      return line ? line.replace(new RegExp("^.*" + label + ": [A-Za-z]+Sanitizer: "), "")
        .replace(/( on( address)?)?:? 0x.*$/, "")
        .replace(/ [^ ]*[./][^ ]*( in .*)?$/, "").trim() : "";
    };
    var checker = (report.match(/ERROR: ([A-Za-z]+Sanitizer): /) || ["", ""])[1];
    return {error: named("ERROR"), summary: named("SUMMARY"), checker: checker};
  }

  // Words of a kind that say where the memory was, not what went wrong:
  // "use after free" names heap-use-after-free, and "leak" a memory leak.
  var WHERE_WORDS = ["heap", "memory"];

  // A kind is right when it has every word of the report's kind but those
  // that say where, and no word of its own: "use after free" for
  // heap-use-after-free, but not "free" for double-free, nor "memory" for
  // a memory leak.
  function kindMatches(said, kind) {
    var saidWords = wordsOf(said);
    var kindWords = wordsOf(kind);
    return saidWords.length > 0 && saidWords.every(function (word) {
      return kindWords.indexOf(word) >= 0;
    }) && kindWords.every(function (word) {
      return WHERE_WORDS.indexOf(word) >= 0 || saidWords.indexOf(word) >= 0;
    });
  }

  // Whether a kind typed names the report's: as its ERROR line or its
  // SUMMARY names it, with or without the checker's name before it; for a
  // leak, the checker's name alone, LeakSanitizer, which names no other.
  function kindIsRight(said, kinds) {
    if (kinds.error === "") {
      return saysNothing(said);
    }
    var checker = said.match(/\b(leak|address)\s*sanitizer\b/i);
    var rest = said.replace(/\b(leak|address)\s*sanitizer\b:?/gi, " ");
    if (checker && wordsOf(rest).length === 0) {
      return kinds.checker === "LeakSanitizer" &&
        checker[1].toLowerCase() === "leak";
    }
    return kindMatches(rest, kinds.error) ||
      (kinds.summary !== "" && kindMatches(rest, kinds.summary));
  }

  function compareLines(said, expected) {
    var mine = linesOf(said);
    var theirs = linesOf(expected);
    var rows = [];
    for (var i = 0; i < Math.max(mine.length, theirs.length); i++) {
      rows.push({
        number: i + 1,
        mine: i < mine.length ? mine[i] : null,
        theirs: i < theirs.length ? theirs[i] : null,
        right: i < mine.length && i < theirs.length && mine[i] === theirs[i]
      });
    }
    return rows;
  }

  function shownLine(line) {
    return line === null ? "(no line)" : (line === "" ? "(an empty line)" : line);
  }

  // What to say of two lines that differ only in their spaces, which a
  // learner cannot see: how many each has at its start; or "" when the
  // words differ too.
  function spacesDiffer(mine, theirs) {
    if (mine === null || theirs === null ||
        mine.replace(/\s+/g, " ").trim() !== theirs.replace(/\s+/g, " ").trim()) {
      return "";
    }
    var leading = function (line) {
      var count = line.match(/^\s*/)[0].length;
      return count === 1 ? "1 space" : count + " spaces";
    };
    return leading(mine) !== leading(theirs) ?
      "Only the spaces at its start differ: yours has " + leading(mine) +
        ", the page's " + leading(theirs) + "." :
      "Only the spaces between its words differ.";
  }

  function linesVerdict(label, rows) {
    var wrong = rows.filter(function (row) { return !row.right; });
    var box = element("div", {"class": "verdict-part"});
    box.appendChild(element("p", {}, wrong.length === 0 ?
      "\u2713 Right: " + label + (rows.length ? ", every line as the page has it." :
        ": nothing, as the page has it.") :
      "\u2717 Not quite: " + label + ", " + wrong.length +
      (wrong.length === 1 ? " line of " : " lines of ") + rows.length +
      (wrong.length === 1 ? " differs" : " differ") + "; the first is line " +
      wrong[0].number + "."));
    var list = element("ol", {"class": "lines"});
    rows.forEach(function (row) {
      var item = element("li", {"class": row.right ? "right" : "wrong"});
      var sign = row.right ? "\u2713 right" : "\u2717 wrong";
      if (!row.right && row === wrong[0]) {
        item.className += " first";
        sign += ", the first";
      }
      item.appendChild(element("span", {"class": "sign"}, "Line " + row.number + ": " + sign));
      item.appendChild(element("span", {"class": "mine"}, "yours: "));
      item.lastChild.appendChild(element("code", {}, shownLine(row.mine)));
      if (!row.right) {
        item.appendChild(element("span", {"class": "theirs"}, "the page's: "));
        item.lastChild.appendChild(element("code", {}, shownLine(row.theirs)));
        var spaces = spacesDiffer(row.mine, row.theirs);
        if (spaces) {
          item.appendChild(element("span", {"class": "spaces"}, spaces));
        }
      }
      list.appendChild(item);
    });
    box.appendChild(list);
    return {box: box, right: wrong.length === 0};
  }

  // What a learner writes for "the checker reports nothing".
  var NOTHING = ["", "none", "nothing", "no error", "no report", "nothing reported", "-"];

  function saysNothing(said) {
    return NOTHING.indexOf(said.trim().toLowerCase().replace(/[.!]$/, "")) >= 0;
  }

  function kindVerdict(said, kinds) {
    var named = said.trim() ? "\u201c" + said.trim() + "\u201d" : "no kind";
    var right = kindIsRight(said, kinds);
    var box = element("div", {"class": "verdict-part " + (right ? "right" : "wrong")});
    box.appendChild(element("p", {}, (right ? "\u2713 Right: " : "\u2717 Wrong: ") +
      "you named " + named + "; " + (kinds.error === "" ? "the checker reports nothing." :
        "the report's ERROR line names " + kinds.error + ".")));
    return {box: box, right: right};
  }

  // The answer opens once the prediction is made; an answer that holds the
  // code of an exercise stays shut, unlocked, until the learner has written
  // their own and opens it. The prediction is kept as it was made.
  function unlock(question) {
    question.body.hidden = false;
    question.details.open = !question.hasCode;
    question.note.textContent = question.hasCode ?
      " (unlocked: open it once you have written and run your own)" : "";
    question.fields.forEach(function (field) { field.input.readOnly = true; });
    question.buttons.hidden = true;
  }

  // Whether nothing is typed that a check compares: a why alone is not a
  // prediction.
  function isEmpty(question) {
    return question.fields.every(function (field) {
      return field.kind === "why" || field.input.value.trim() === "";
    });
  }

  function check(question) {
    var verdict = question.verdict;
    verdict.textContent = "";
    var right = true;
    var count = function (lines) {
      return lines.length + (lines.length === 1 ? " line" : " lines");
    };
    question.fields.forEach(function (field) {
      if (field.kind === "why") {
        return;
      }
      var part = field.kind === "report" ?
        kindVerdict(field.input.value, errorKinds(field.expected)) :
        linesVerdict(field.label, compareLines(field.input.value, field.expected));
      verdict.appendChild(part.box);
      if (field.kind !== "report") {
        var mine = linesOf(field.input.value);
        var theirs = linesOf(field.expected);
        if (mine.length !== theirs.length) {
          part.box.appendChild(element("p", {"class": "count"}, "Your prediction has " +
            count(mine) + "; the page's has " + count(theirs) + "."));
        }
      }
      right = right && part.right;
    });
    question.state = right ? "right" : "wrong";
  }

  function show(question) {
    var said = question.fields.some(function (f) { return f.input.value.trim() !== ""; });
    question.state = question.prose && said ? "judged" : "shown";
    question.verdict.textContent = question.state === "judged" ?
      "Your prediction stays above the answer: judge it against the answer yourself." :
      "You opened this answer without predicting: it counts as not predicted.";
  }

  function tally() {
    var box = document.querySelector(".tally-text");
    if (!box) {
      return;
    }
    var checked = questions.filter(function (q) { return !q.prose; });
    var prose = questions.filter(function (q) { return q.prose; });
    var count = function (list, state) {
      return list.filter(function (q) { return q.state === state; }).length;
    };
    var parts = [];
    if (checked.length) {
      parts.push(count(checked, "right") + " of " + checked.length + " predicted right, " +
        count(checked, "shown") + " not predicted");
    }
    if (prose.length) {
      parts.push(count(prose, "judged") + " of " + prose.length +
        " answers in words opened, for you to judge");
    }
    box.textContent = parts.join("; ") + ".";
  }

  function fieldFor(question, kind) {
    var name = question.name;
    var block = name && question.details.querySelector(
      'pre[data-checked="' + kind + '"][data-name="' + name + '"]');
    var id = "q" + question.number + "-" + kind;
    var label = {
      output: "what it prints on standard output",
      errors: "what it prints on standard error",
      report: "the kind of error that the checker's ERROR line names, or none",
      prose: "your prediction, in your own words",
      why: "why, in your own words"
    }[kind];
    var wrapper = element("div", {"class": "field"});
    var caption = element("label", {"for": id}, label.charAt(0).toUpperCase() + label.slice(1));
    if (kind === "report") {
      caption.appendChild(element("span", {"class": "hint"},
        " (in the checker's words, such as stack-buffer-overflow)"));
    } else if (kind === "errors") {
      // Said of every such box, whatever its answer.
      caption.appendChild(element("span", {"class": "hint"},
        " (where you expect no line, leave the box empty)"));
    }
    wrapper.appendChild(caption);
    var input;
    if (kind === "report") {
      input = element("input", {id: id, type: "text", autocomplete: "off", spellcheck: "false",
                                 maxlength: "200"});
    } else {
      // Of one size for every question: a box the answer's size would
      // tell how many lines it has.
      input = element("textarea", {
        id: id, rows: "5", wrap: kind === "prose" || kind === "why" ? "soft" : "off",
        autocomplete: "off", autocapitalize: "off",
        spellcheck: "false", maxlength: String(KEPT_CHARACTERS)
      });
    }
    wrapper.appendChild(input);
    return {kind: kind, input: input, label: label, wrapper: wrapper,
            expected: block ? block.textContent : ""};
  }

  function setUp(details, number) {
    var kinds = (details.getAttribute("data-kinds") || "prose").split(" ");
    var first = details.querySelector("pre[data-checked]");
    var question = {
      number: number, details: details, prose: kinds[0] === "prose",
      hasCode: details.getAttribute("data-code") === "yes",
      name: first ? first.getAttribute("data-name") : null, state: null
    };
    var summary = details.querySelector("summary");
    question.body = element("div", {"class": "answer-body"});
    while (summary.nextSibling) {
      question.body.appendChild(summary.nextSibling);
    }
    details.appendChild(question.body);
    question.body.hidden = true;
    question.note = element("span", {"class": "locked"}, " (predict first)");
    summary.appendChild(question.note);

    var form = element("form", {"class": "prediction", "aria-label": "Your prediction, question " + number});
    form.appendChild(element("p", {"class": "prediction-title"}, "Your prediction"));
    form.appendChild(element("p", {"class": "hint"}, question.prose ?
      "Write it, then open the answer and judge it yourself." :
      "You check it once: the page keeps the prediction you check first."));
    // Where the question asks why as well, a box for the why, kept and
    // saved with the prediction but not checked.
    if (!question.prose && details.getAttribute("data-why") === "yes") {
      kinds = kinds.concat(["why"]);
    }
    question.fields = kinds.map(function (kind) { return fieldFor(question, kind); });
    question.fields.forEach(function (field) { form.appendChild(field.wrapper); });
    var buttons = element("div", {"class": "buttons"});
    if (!question.prose) {
      buttons.appendChild(element("button", {type: "submit"}, "Check my prediction"));
    }
    var showButton = element("button", {type: "button", "class": "show"},
      question.prose ? "Show the answer" : "Show the answer without predicting");
    buttons.appendChild(showButton);
    form.appendChild(buttons);
    question.buttons = buttons;
    question.verdict = element("div", {"class": "verdict", role: "status", "aria-live": "polite",
                                       tabindex: "-1"});
    form.appendChild(question.verdict);
    details.parentNode.insertBefore(form, details);

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (isEmpty(question)) {
        question.verdict.textContent = "Type your prediction first, or press \u201cShow " +
          "the answer without predicting\u201d.";
        question.fields[0].input.focus();
        return;
      }
      check(question);
      unlock(question);
      save(question);
      tally();
      // The button is gone: the focus goes on to what it found.
      question.verdict.focus();
    });
    // What is typed is kept as it is typed, checked or not, for answers.md.
    form.addEventListener("input", function () {
      if (question.state === null) {
        save(question);
      }
    });
    form.addEventListener("keydown", function (event) {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && !question.prose) {
        event.preventDefault();
        form.requestSubmit();
      }
    });
    showButton.addEventListener("click", function () {
      show(question);
      unlock(question);
      save(question);
      tally();
      question.verdict.focus();
    });
    summary.addEventListener("click", function (event) {
      if (question.body.hidden) {
        event.preventDefault();
        question.verdict.textContent = question.prose ?
          "Write your prediction, then press \u201cShow the answer\u201d." :
          "Check a prediction first, or press \u201cShow the answer without predicting\u201d.";
        question.fields[0].input.focus();
      }
    });
    details.addEventListener("toggle", function () {
      if (details.open && question.body.hidden) {
        details.open = false;
      }
    });

    var kept = load(number);
    if (kept) {
      kept.values.forEach(function (value, i) {
        if (question.fields[i]) {
          question.fields[i].input.value = value;
        }
      });
      if (kept.state === "right" || kept.state === "wrong") {
        check(question);
        unlock(question);
      } else if (kept.state === "shown" || kept.state === "judged") {
        show(question);
        unlock(question);
      }
    }
    return question;
  }

  function addTally() {
    var heading = main.querySelector("h1");
    var box = element("div", {"class": "tally"});
    box.appendChild(element("p", {"class": "tally-text", role: "status"}));
    var clear = element("button", {type: "button"}, "Clear my predictions on this page");
    clear.addEventListener("click", function () {
      if (!window.confirm("Clear every prediction and verdict on this page?")) {
        return;
      }
      questions.forEach(function (q) {
        try {
          window.localStorage.removeItem(storePrefix + q.number);
        } catch (e) {
          // Nothing was kept.
        }
      });
      window.location.reload();
    });
    box.appendChild(clear);
    heading.parentNode.insertBefore(box, heading.nextSibling);
  }

  var answers = main.querySelectorAll("details.answer");
  if (answers.length) {
    addTally();
    Array.prototype.forEach.call(answers, function (details) {
      questions.push(setUp(details, Number(details.getAttribute("data-question"))));
    });
    tally();
  }

  // Save my answers: every prediction of every page, as one answers.md in
  // the hand-in format of the teachers' page, saved as a download made in
  // this browser, so that it works from disk with no server.
  setUpSaving();

  function setUpSaving() {
    var manifest = window.swapDemoQuestions;
    var bar = document.querySelector(".save-bar");
    if (!Array.isArray(manifest) || !bar) {
      return;
    }
    var preview = document.querySelector(".answers-preview");
    var text = function () { return answersText(manifest, storedRecord, new Date()); };
    Array.prototype.forEach.call(document.querySelectorAll(".save-answers"), function (button) {
      button.parentNode.hidden = false;
      button.addEventListener("click", function () {
        var saved = text();
        download(saved, "answers.md");
        var count = saved.split("\nQuestion: ").length - 1;
        button.parentNode.querySelector(".save-status").textContent = "Saved answers.md, " +
          "with " + count + (count === 1 ? " question" : " questions") +
          ", where your downloads go.";
        if (preview) {
          preview.textContent = saved;
        }
      });
    });
    if (preview) {
      preview.textContent = text();
    }
  }

  function storedRecord(page, number) {
    try {
      return keptRecord(JSON.parse(window.localStorage.getItem(
        "swap-demo:" + page + ":" + number)));
    } catch (e) {
      return null;
    }
  }

  function download(text, name) {
    var link = element("a", {download: name});
    link.href = URL.createObjectURL(new Blob([text], {type: "text/markdown;charset=utf-8"}));
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(function () { URL.revokeObjectURL(link.href); }, 10000);
  }
}());
