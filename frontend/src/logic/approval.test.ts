import { describe, expect, it, vi } from 'vitest'
import { addQuestion, answerQuestion, approvalText, dropQuestion, questionFrom } from './approval'

describe('portal approval questions', () => {
  it.each([
    [[7, 'https://p.test', 'Allow https://p.test to use Caldrix Client?'], { id: 7, origin: 'https://p.test', text: 'Allow https://p.test to use Caldrix Client?' }],
    [[7, 'https://p.test', undefined], { id: 7, origin: 'https://p.test', text: 'Allow https://p.test to use Caldrix Client?' }],
    [['7', 'https://p.test', 'x'], null],
    [[-1, 'https://p.test', 'x'], null],
    [[1.5, 'https://p.test', 'x'], null],
    [[7, '', 'x'], null],
    [[7, 42, 'x'], null],
  ])('reads %j as %j', (values, want) => {
    expect(questionFrom(values[0], values[1], values[2])).toEqual(want)
  })

  it('shows each question once, in order, until it is answered or withdrawn', () => {
    const a = questionFrom(1, 'https://a.test', undefined)
    const b = questionFrom(2, 'https://b.test', undefined)
    let list = addQuestion([], a)
    list = addQuestion(list, b)
    list = addQuestion(list, a)
    list = addQuestion(list, null)
    expect(list.map((q) => q.id)).toEqual([1, 2])
    expect(dropQuestion(list, 1).map((q) => q.id)).toEqual([2])
    expect(dropQuestion(list, 3)).toEqual(list)
    expect(approvalText('https://a.test')).toBe('Allow https://a.test to use Caldrix Client?')
  })

  it.each([true, false])('answers %s to the client, and a failed call is no error', async (allow) => {
    for (const fails of [false, true]) {
      const call = vi.fn(() => (fails ? Promise.reject(new Error('gone')) : Promise.resolve(true)))
      await expect(answerQuestion(call, 4, allow)).resolves.toBeUndefined()
      expect(call.mock.calls).toEqual([['AnswerPortalApproval', 4, allow]])
    }
  })
})
