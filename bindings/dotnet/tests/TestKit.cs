// A few checks and a runner for the binding's test programs: each case is
// run, reported as "ok" or "FAIL" with the reason, and the program's exit
// status is 0 only when every case passed.
using System;
using System.Collections.Generic;

namespace Varnholt.Tests
{
    sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    static class Check
    {
        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(string.Format("{0}: expected <{1}>, got <{2}>", what, expected, actual));
        }

        public static void True(bool condition, string what)
        {
            if (!condition)
                throw new CheckFailed(what);
        }

        public static void Sequence<T>(IEnumerable<T> expected, IEnumerable<T> actual, string what)
        {
            string e = string.Join(", ", expected), a = string.Join(", ", actual);
            if (e != a)
                throw new CheckFailed(string.Format("{0}: expected [{1}], got [{2}]", what, e, a));
        }

        public static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try {
                action();
            } catch (TException error) {
                return error;
            } catch (Exception error) {
                throw new CheckFailed(string.Format("{0}: expected {1}, got {2}", what, typeof(TException).Name, error));
            }
            throw new CheckFailed(string.Format("{0}: expected {1}, nothing was thrown", what, typeof(TException).Name));
        }
    }

    sealed class TestRun
    {
        int failures, passed;

        public void Case(string name, Action body)
        {
            try {
                body();
                passed++;
                Console.WriteLine("ok   " + name);
            } catch (Exception error) {
                failures++;
                Console.WriteLine("FAIL " + name + ": " + (error is CheckFailed ? error.Message : error.ToString()));
            }
        }

        public int Finish(string program)
        {
            Console.WriteLine("{0}: {1} passed, {2} failed", program, passed, failures);
            return failures == 0 ? 0 : 1;
        }
    }
}
